#pragma once
// File-system facilities the platforms spell differently: the atomic exchange of two
// paths, and getting written data onto stable storage.
//
// What survives a power cut is what the calls below have put on the device. A rename
// is atomic only for what is already there: the installer flushes every staged file
// and folder before the exchange, and the folders around it after.
// In platform/, at the ground: system calls behind one interface, a back end per
// system (linux/, mac/) chosen by the build; uses common/ only.
#include <cstdint>
#include <string>

namespace platform {

/// Which mount the entry `name` of the folder `dirFd` lies on (`name` empty: the folder
/// itself), never following a link: entries on one mount give one value, and a folder
/// mounted onto another folder of the same file system (a bind mount) gives its own.
/// The device where the system names no mounts; 0 when the system cannot say.
std::uint64_t MountOf(int dirFd, const char* name);

/// Exchanges the two paths in one step: each afterwards names what the other named.
/// Both must exist on one file system. Returns 0, or the errno value of the failure;
/// kSwapUnsupported when this system or file system cannot exchange paths at all.
int ExchangePaths(const std::string& first, const std::string& second);

/// ExchangePaths' answer when the exchange is not available here.
constexpr int kSwapUnsupported = -1;

/// Starts writing the file's dirty pages to the device and returns without waiting, so
/// that a later FlushFile finds them on their way. Does nothing where the system has
/// no such call: FlushFile then does all the work.
void StartWriteOut(int fd);

/// Returns once the file's data, and with `attributes` also its metadata (mode,
/// times), have reached the device: for a folder, its entries. 0 or the errno value.
/// On Linux this also empties the drive's write cache; on macOS it does not (see
/// FlushDevice).
int FlushFile(int fd, bool attributes);

/// Makes every write flushed so far reach the storage before any later one, so that a
/// rename after it can never land without the data it names. 0 or the errno value.
int OrderWrites(int fd);

/// Empties the drive's own write cache: everything flushed so far survives a power
/// cut. 0 or the errno value.
int FlushDevice(int fd);

}  // namespace platform
