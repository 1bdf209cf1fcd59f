#include <cstdarg>

#include "platform/SystemLog.h"

namespace platform {

void WriteLog(LogType type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = ShortenLogMessage(FormatLogMessageV(format, args));
  va_end(args);

  if (!DeliverToSink(type, message)) WriteToSyslog(type, message);
  AppendToLogFile(type, message);
}

}  // namespace platform
