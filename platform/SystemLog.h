#pragma once
// The installer's only output channel: the system log, default log object, two types.
//
//   ORV_LOG_INFO("Installing version %{public}d.%{public}d.%{public}d", 3, 5, 11296);
//   ORV_LOG_ERROR("Could not chdir %{public}s (error code %{public}d)", path.c_str(), rc);
//
// Formats use the unified-logging "%{public}" qualifiers on every platform; where the
// platform has no such facility the qualifiers are dropped before printf formatting.
// Tests may install a sink that receives every message, already formatted, with its type.
// In platform/, at the ground: system calls behind one interface, a back end per
// system (linux/, mac/) chosen by the build; uses common/ only.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

enum class LogType : std::uint8_t {
  kInfo = 0x01,
  kError = 0x10,
};

/// Receives each message instead of the system log while installed.
using LogSink = std::function<void(LogType, const std::string&)>;

/// Installs `sink` (an empty function restores the system log); returns the previous one.
LogSink SetLogSink(LogSink sink);

/// Formats a "%{public}"-style format with printf semantics ("{public}" dropped).
std::string FormatLogMessage(const char* format, ...);
std::string FormatLogMessageV(const char* format, va_list args);

/// The longest message handed to the system log, in bytes. Syslog daemons cut longer
/// lines (some at 1024 bytes, header included) and the unified log truncates long
/// strings: either would lose the end of a message, where the reason stands.
constexpr std::size_t kMaxLogMessage = 960;

/// `message` when it fits in `limit` bytes; otherwise its start and its end with "..."
/// in place of the middle, `limit` bytes in all, cut between characters. A long path
/// loses its middle; what failed (the start) and why (the end) stay.
std::string ShortenLogMessage(const std::string& message, std::size_t limit = kMaxLogMessage);

/// Hands an already formatted message to the sink if one is installed; false otherwise.
bool DeliverToSink(LogType type, const std::string& message);

/// Writes an already formatted message to syslog(3), user facility, at LOG_INFO or
/// LOG_ERR: the Linux back end, and the macOS one on systems older than the unified
/// log (before 10.12).
void WriteToSyslog(LogType type, const std::string& message);

/// The identifier the installer's syslog(3) lines carry (`journalctl -t OrvaluneInstaller`).
constexpr char kInstallerLogIdentifier[] = "OrvaluneInstaller";

/// Makes every later syslog(3) line of this process carry `identifier` (a string that
/// lives as long as the process) and the process id. Without it, syslog(3) takes the
/// name the program was started by.
void SetSyslogIdentifier(const char* identifier);

/// Opens this user's log file (LogFileLocation in StateFiles.h) for the rest of the
/// process, so that every later message is also appended to it with its time (UTC),
/// level and process id. A file over 1 MiB is first renamed to its name with ".1". Where
/// it cannot be opened, the system log says why, once; nothing else changes.
void StartLogFile();
/// Appends one formatted message to the log file, when one is open. A write that fails
/// is reported once to the system log and closes the file.
void AppendToLogFile(LogType type, const std::string& message);
/// Closes the log file (tests).
void StopLogFile();

}  // namespace platform

// The platform back end defines ORV_LOG_INFO and ORV_LOG_ERROR.
#include "SystemLogImpl.h"
