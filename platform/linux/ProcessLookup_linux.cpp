#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstdlib>
#include <string>

#include "platform/ProcessLookup.h"

namespace platform {
namespace {

// The first argument (the program as it was started) from a /proc/PID/cmdline file.
std::string FirstArgument(const std::string& cmdline) {
  std::ifstream in(cmdline, std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

}  // namespace

// `ps -A -o pid=,exe=` prints every process as its identifier and the full path of its
// executable ("-" where it cannot be read, as for zombies and kernel threads). The
// awk program drops the identifier column, strips the " (deleted)" mark of an executable
// whose file is gone, and compares the last path component with the name as a string.
std::string ProcessLookupCommand(const std::string& name) {
  return "ps -A -o pid=,exe= | awk '{ pid = $1; sub(/^ *[0-9]+ /, \"\"); "
         "sub(/ \\(deleted\\)$/, \"\"); n = split($0, parts, \"/\"); "
         "if (n > 0 && parts[n] == \"" +
         name + "\") print pid }'";
}

// What `ps -A -o pid=,exe=` and the awk program do, read from /proc: four lookups
// through a shell cost a run about 30 ms, this about 1 ms each.
bool ListProcessesNamed(const std::string& name, std::vector<std::int32_t>& pids) {
  pids.clear();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::string deleted = " (deleted)";
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char target[4096];
    const std::string dir = "/proc/" + std::string(entry->d_name);
    const ssize_t length = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    std::string exe;
    if (length > 0) {
      exe.assign(target, static_cast<std::size_t>(length));
    } else if (errno == EACCES && IsOwnProcess(static_cast<std::int32_t>(pid))) {
      // Our own process that is not dumpable (it runs a program it may not read): its
      // executable is hidden even from us, the name it was started by is not.
      exe = FirstArgument(dir + "/cmdline");
    }
    if (exe.empty()) continue;  // kernel threads, zombies, other users' processes
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
      exe.resize(exe.size() - deleted.size());
    }
    if (exe.compare(exe.find_last_of('/') + 1, std::string::npos, name) == 0) {
      pids.push_back(static_cast<std::int32_t>(pid));
    }
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return true;
}

// The real user from /proc/PID/status ("Uid:\treal\teffective..."): the owner of the
// folder /proc/PID is root for a process that is not dumpable, whoever runs it.
bool IsOwnProcess(std::int32_t pid) {
  if (pid <= 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      return std::strtoul(line.c_str() + 4, nullptr, 10) == ::getuid();
    }
  }
  return false;
}

}  // namespace platform
