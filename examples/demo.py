"""A first look at the toolkit: both packages load from one library and
list what they hold. The example grows with the system."""
import sys

import quorvel
import quorvel.utils
import vistrel

print(f"quorvel {quorvel.__version__} ({quorvel.__date__}), public names: {quorvel.__all__}")
print(f"vistrel {vistrel.__version__}, public names: {vistrel.__all__}")
finder = quorvel.utils.__loader__
print(f"served from {finder.library}")
print("modules:")
for name in finder.module_names():
    print("  ", name)
