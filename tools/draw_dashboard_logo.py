"""Draws the dashboard's logo, the small image shown in every panel's drawer.

A 64 x 64 JPEG: a rounded blue tile holding three rising white bars (a
validation chart). Everything is drawn here; nothing is read from outside.
Run from the repository root with the project's environment:

    ~/.cache/quorvel/venv/bin/python tools/draw_dashboard_logo.py

and commit the file it writes to data/quorvel/dashboard/images/logo.jpg.
"""

from pathlib import Path

from PIL import Image, ImageDraw

SIZE = 64
TARGET = Path("data/quorvel/dashboard/images/logo.jpg")


def draw() -> Image.Image:
    image = Image.new("RGB", (SIZE, SIZE), "white")
    pen = ImageDraw.Draw(image)
    pen.rounded_rectangle((2, 2, SIZE - 3, SIZE - 3), radius=12, fill=(25, 118, 210))
    for i, height in enumerate((16, 26, 38)):
        left = 14 + i * 13
        pen.rectangle((left, SIZE - 12 - height, left + 8, SIZE - 12), fill="white")
    pen.line((12, SIZE - 10, SIZE - 12, SIZE - 10), fill="white", width=2)
    return image


def main() -> None:
    TARGET.parent.mkdir(parents=True, exist_ok=True)
    draw().save(TARGET, "JPEG", quality=90)


if __name__ == "__main__":
    main()
