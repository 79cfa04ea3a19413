// Image targets of PNG exports: the folder an export registered, held open
// from registration on, and the file steps that place a posted image in it
// without following links, blocking on special files or writing through a
// hard link into another file.
#pragma once

#include "prelude.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace vistrel::render::local_server::image_target {

// One registered target. The folder is opened once, at registration: a
// folder path that is later swapped for a link cannot redirect the write,
// which always lands in the folder that was registered. The descriptor
// closes with the target (when the route consumes it or the export drops
// it), so targets leave no descriptor behind.
struct ImageTarget {
    int folder_fd = -1;
    std::string folder;  // the folder's path at registration, for messages
    std::string name;    // the file name in the folder: no '/', no NUL, not "." or ".."
    bool taken = false;  // an image post is writing it; read and set under LocalServer._lock

    ImageTarget() = default;
    ImageTarget(const ImageTarget&) = delete;
    ImageTarget& operator=(const ImageTarget&) = delete;
    ~ImageTarget() {
        if (folder_fd >= 0) ::close(folder_fd);
    }

    std::string path() const { return folder + (folder.size() > 1 ? "/" : "") + name; }
};

constexpr const char* kCapsuleName = "vistrel.render.local_server.ImageTarget";

inline std::string error_text(int err) { return std::system_category().message(err); }

// Raises OSError(err, message, path): Python picks the subclass that fits
// err (FileNotFoundError, NotADirectoryError, ...).
[[noreturn]] inline void raise_os_error(int err, const std::string& message, const std::string& path) {
    qv::raise_exception(qv::import("builtins").attr("OSError")(err, message, path));
}

// The target `name` in `folder`, as a capsule that owns it. Opens `folder`
// with O_DIRECTORY | O_NOFOLLOW; raises ValueError for a name that is no
// plain file name and OSError when the folder cannot be opened.
inline py::object open_target(const std::string& folder, const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || folder.find('\0') != std::string::npos)
        qv::raise(PyExc_ValueError, "the image target must be a file path without NUL characters, not " +
                                        py::repr(py::str(folder + "/" + name)).cast<std::string>());
    int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#ifdef O_PATH
    flags |= O_PATH;  // names in it are created through the descriptor; it is never read
#else
    flags |= O_RDONLY;
#endif
    auto target = std::make_unique<ImageTarget>();
    target->folder = folder;
    target->name = name;
    target->folder_fd = ::open(folder.c_str(), flags);
    if (target->folder_fd < 0) {
        int err = errno;
        raise_os_error(err,
                       "cannot export an image into the folder " + py::repr(py::str(folder)).cast<std::string>() +
                           ": " + error_text(err) + "; create the folder first",
                       folder);
    }
    py::capsule capsule(target.get(), kCapsuleName, [](void* p) { delete static_cast<ImageTarget*>(p); });
    target.release();
    return capsule;
}

// The target a capsule of open_target holds; raises TypeError for any
// other object.
inline ImageTarget& target_of(py::handle capsule) {
    void* p =
        PyCapsule_IsValid(capsule.ptr(), kCapsuleName) ? PyCapsule_GetPointer(capsule.ptr(), kCapsuleName) : nullptr;
    if (!p)
        qv::raise(PyExc_TypeError, "not an image target of the chart server: " + py::repr(capsule).cast<std::string>());
    return *static_cast<ImageTarget*>(p);
}

// Why an image could not be placed: `status` is the HTTP status the image
// route answers (0: the image was placed), `reason` says why for the export.
struct Outcome {
    int status = 0;
    std::string reason;
    bool ok() const { return status == 0; }
};

inline Outcome os_failure(int err, const std::string& what) { return {500, what + ": " + error_text(err)}; }

// What stands at the target's name: nothing, a plain file (a regular file
// with no other hard link), which an image may replace, or something else,
// which it may not.
enum class Entry { absent, plain_file, other };

// The kind of a file that an image may not replace, for messages.
inline const char* kind_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISREG(st.st_mode)) return "a file with other hard links";
    return "a special file";
}

// Looks at the target's name without following a link. Returns the entry
// kind; for `other`, `kind` receives what it is; sets `err` on failure.
inline Entry entry_at(const ImageTarget& t, std::string& kind, int& err) {
    struct stat st {};
    err = 0;
    if (::fstatat(t.folder_fd, t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Entry::absent;
        err = errno;
        return Entry::other;
    }
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) return Entry::plain_file;
    kind = kind_of(st);
    return Entry::other;
}

// A new, empty regular file in the target's folder under a fresh hidden
// name, opened for writing. O_EXCL | O_NOFOLLOW: only a file this call
// creates is opened, never one that was there; O_NONBLOCK: the open never
// waits. Returns the descriptor (or -1 with `err` set) and the name.
inline int create_part_file(const ImageTarget& t, std::string& part, int& err) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[48];
        std::snprintf(name, sizeof name, ".vistrel-image-%08x%08x.part", random(), random());
        part = name;
        int fd = ::openat(t.folder_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    err = errno;
    return -1;
}

// Writes all of `bytes` to `fd`; returns 0 or the errno of the failure.
inline int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Gives the written part file the target's name. `replace`: over the plain
// file found there (a rename replaces the name only, never writes into
// what it named); otherwise only while the name is free. Returns 0 or the
// errno of the failure (EEXIST: the name was taken meanwhile).
inline int move_into_place(const ImageTarget& t, const std::string& part, bool replace) {
    if (replace) return ::renameat(t.folder_fd, part.c_str(), t.folder_fd, t.name.c_str()) == 0 ? 0 : errno;
#ifdef RENAME_NOREPLACE
    if (::renameat2(t.folder_fd, part.c_str(), t.folder_fd, t.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;  // else the file system lacks it: link instead
#endif
    if (::linkat(t.folder_fd, part.c_str(), t.folder_fd, t.name.c_str(), 0) != 0) return errno;
    ::unlinkat(t.folder_fd, part.c_str(), 0);
    return 0;
}

// Places the image `png` at the target: written in full to a new file in
// the registered folder, then renamed to the target's name. The target's
// name may be free or hold a plain file, which the image replaces; a link,
// folder, FIFO, device, socket or hard-linked file there is refused (409).
// Touches no Python object: call it without the GIL.
inline Outcome place_image(const ImageTarget& t, std::string_view png) {
    std::string shown = "'" + t.path() + "'";
    std::string kind;
    int err = 0;
    Entry entry = entry_at(t, kind, err);
    if (err != 0) return os_failure(err, "cannot look at " + shown);
    if (entry == Entry::other)
        return {409, shown + " already exists as " + kind +
                         "; an image replaces only a plain file: remove it or choose another file name"};

    std::string part;
    int fd = create_part_file(t, part, err);
    if (fd < 0) return os_failure(err, "cannot create a file in the folder '" + t.folder + "'");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return os_failure(err, "the new file for " + shown + " is not a regular file");
    }
    err = write_all(fd, png);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0) err = move_into_place(t, part, entry == Entry::plain_file);
    if (err == 0) return {};
    ::unlinkat(t.folder_fd, part.c_str(), 0);
    if (err == EEXIST)
        return {409, shown + " was created by someone else while the image was written; it is left alone"};
    return os_failure(err, "cannot write the image to " + shown);
}

}  // namespace vistrel::render::local_server::image_target
