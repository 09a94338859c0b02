#pragma once

// Folders on the kinds of file system a user's files live on, for tests of
// what a write keeps: the temporary folder as it is, and, where the process
// may mount (root), a tmpfs, ext4 and ext2 images on loop devices (ext2
// cannot reserve room for a file ahead of writing it) and an overlay; on
// request, a FUSE passthrough (bindfs, where it is installed and /dev/fuse
// is usable), a file system that makes no unnamed files, as network and
// FUSE file systems often do not.
// Each is open to every user (mode 0777) so that a child acting as another
// user can work in it. One that cannot be made here says why and has no
// folder; everything is unmounted when the value goes away.

#include "ralo_runtime/fs.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ralo_runtime::testing {

class TestFileSystems {
public:
    struct Place {
        std::string name;
        std::filesystem::path dir;  // empty when it cannot be made here
        std::string why;            // why not
        bool own_disk = false;      // a small disk of its own, which a test may fill
    };

    enum class Fuse { without, with };

    explicit TestFileSystems(Fuse fuse = Fuse::without) {
        places_.push_back({"the temporary folder", open_to_all(here_.path() / "files"), {}});
        places_.push_back(tmpfs());
        places_.push_back(image("ext4"));
        places_.push_back(image("ext2"));
        places_.push_back(overlay());
        if (fuse == Fuse::with) places_.push_back(passthrough());
    }
    TestFileSystems(const TestFileSystems&) = delete;
    TestFileSystems& operator=(const TestFileSystems&) = delete;
    ~TestFileSystems() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }

    const std::vector<Place>& places() const { return places_; }

private:
    static std::filesystem::path open_to_all(const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0777);
        return dir;
    }

    std::filesystem::path fresh(const std::string& name) {
        const std::filesystem::path dir = here_.path() / name;
        std::filesystem::create_directories(dir);
        ::chmod(here_.path().c_str(), 0755);
        return dir;
    }

    Place mounted(const std::string& name, const std::filesystem::path& at, bool ok) {
        if (!ok) return {name, {}, std::string("cannot mount here: ") + std::strerror(errno)};
        mounts_.push_back(at);
        return {name, open_to_all(at), {}, true};
    }

    Place tmpfs() {
        const auto at = fresh("tmpfs");
        return mounted("tmpfs", at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") == 0);
    }

    Place image(const std::string& kind) {
        const std::string name = "an " + kind + " image";
        if (::geteuid() != 0) return {name, {}, "mounting an image needs root"};
        const auto at = fresh(kind);
        const auto image = here_.path() / (kind + ".img");
        std::ofstream(image, std::ios::binary).close();
        std::filesystem::resize_file(image, 16 << 20);
        const std::string make = "mkfs." + kind + " -q -F '" + image.string() + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return {name, {}, "mkfs." + kind + " failed or is missing"};
        const std::string mount = "mount -o loop '" + image.string() + "' '" + at.string() + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) return {name, {}, "no loop device can be mounted here"};
        mounts_.push_back(at);
        return {name, open_to_all(at), {}, true};
    }

    Place overlay() {
        const auto lower = fresh("overlay-lower");
        const auto upper = fresh("overlay-upper");
        const auto work = fresh("overlay-work");
        const auto at = fresh("overlay");
        const std::string options =
            "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
        Place made = mounted("an overlay", at, ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0);
        made.own_disk = false;  // its upper folder is on the temporary folder's disk
        return made;
    }

    Place passthrough() {
        const std::string name = "a FUSE passthrough";
        if (::geteuid() != 0) return {name, {}, "mounting a FUSE file system here needs root"};
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return {name, {}, "/dev/fuse is not usable here"};
        if (std::system("command -v bindfs >/dev/null 2>&1") != 0) return {name, {}, "bindfs is not installed"};
        const auto below = fresh("fuse-below");
        const auto at = fresh("fuse");
        const std::string mount = "bindfs '" + below.string() + "' '" + at.string() + "' >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) return {name, {}, "bindfs cannot mount here"};
        mounts_.push_back(at);
        return {name, open_to_all(at), {}, false};
    }

    TempDir here_ = TempDir::create("ralo-file-systems-");
    std::vector<Place> places_;
    std::vector<std::filesystem::path> mounts_;
};

}  // namespace ralo_runtime::testing
