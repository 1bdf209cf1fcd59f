/*
 * Keeps one append-only log file per process. StartLogFile opens it below the user's state folder,
 * rotating it first when it is too big, and stores the descriptor in shared state guarded by one
 * mutex. AppendToLogFile turns each message into one timestamped line and writes it, and
 * StopLogFile closes it. Failures of the file itself go to the system log through Report, never
 * back into the file. The first failed write turns the file off for the rest of the run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/StateFiles.h"
#include "platform/SystemLog.h"

namespace platform {
namespace {

// A file larger than 1 MiB (1048576 bytes) is moved to the .1 name at the next start, replacing
// the older generation kept there.
constexpr off_t kRotateAbove = 1024 * 1024;

std::mutex g_fileMutex;
int g_fd = -1;
std::string g_path;

// Straight to the system log (or a test's sink): never back into the file.
void Report(const std::string& text) {
  if (!DeliverToSink(LogType::kError, text)) WriteToSyslog(LogType::kError, text);
}

// "2026-12-13T09:41:07.250Z error [4242] message": one line a message, whatever it holds.
std::string Line(LogType type, const std::string& message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc {};
  ::gmtime_r(&seconds, &utc);
  char stamp[32] = "";
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  std::string line = std::string(stamp) + fraction + (type == LogType::kError ? " error [" : " info [") +
                     std::to_string(::getpid()) + "] ";
  // Newlines become the two characters backslash and n, and other control bytes become a space, so
  // a message holding a line break still gives exactly one line in the file.
  for (const char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
  }
  return line + "\n";
}

}  // namespace

void StartLogFile() {
  StateFile file;
  std::string why = "no home folder";
  const int folder = LogFileLocation(file) ? OpenStateFolder(file, why) : -1;
  if (folder < 0) {
    Report("Not writing the log file: " + why);
    return;
  }
  // One older generation is kept: a file grown past the limit makes room at the start.
  struct stat st {};
  if (::fstatat(folder, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_size > kRotateAbove) {
    ::renameat(folder, file.name.c_str(), folder, (file.name + ".1").c_str());
  }
  const int fd = ::openat(folder, file.name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // errno is read before close, which may change it.
  const int error = errno;
  ::close(folder);
  if (fd < 0) {
    Report("Not writing the log file " + file.Path() + ": " + std::strerror(error));
    return;
  }
  std::lock_guard<std::mutex> lock(g_fileMutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = fd;
  g_path = file.Path();
}

void AppendToLogFile(LogType type, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  if (g_fd < 0) return;
  // One write a line: appended whole, even beside another installer's lines.
  const std::string line = Line(type, message);
  // A short or failed write closes the file and is reported once; later calls return at the g_fd
  // check.
  if (::write(g_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) return;
  const int error = errno;
  ::close(g_fd);
  g_fd = -1;
  Report("Stopped writing the log file " + g_path + ": " + std::strerror(error));
}

void StopLogFile() {
  std::lock_guard<std::mutex> lock(g_fileMutex);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace platform
