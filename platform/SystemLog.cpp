/*
 * Routes log messages either to a replaceable sink, kept in one mutex-guarded global, or to
 * syslog. It also builds message text: formatting with the {public} qualifier removed, and
 * shortening long messages around their middle.
 */
#include "platform/SystemLog.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "common/StringUtils.h"

namespace platform {
namespace {

std::mutex g_sinkMutex;
LogSink g_sink;

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  std::swap(g_sink, sink);
  return sink;
}

bool DeliverToSink(LogType type, const std::string& message) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  // The sink runs while the lock is held, so a sink that itself calls DeliverToSink or SetLogSink
  // would wait on itself.
  if (!g_sink) return false;
  g_sink(type, message);
  return true;
}

// LOG_PID adds the process id to each syslog entry.
void SetSyslogIdentifier(const char* identifier) { ::openlog(identifier, LOG_PID, LOG_USER); }

void WriteToSyslog(LogType type, const std::string& message) {
  const int priority = type == LogType::kError ? LOG_ERR : LOG_INFO;
  ::syslog(LOG_USER | priority, "%s", message.c_str());
}

std::string FormatLogMessageV(const char* format, va_list args) {
  static const std::string kQualifier = "{public}";
  std::string plain = format;
  for (std::size_t pos = plain.find(kQualifier); pos != std::string::npos;
       pos = plain.find(kQualifier, pos)) {
    plain.erase(pos, kQualifier.size());
  }
  return varnesk::utf8::formatV(plain.c_str(), args);
}

std::string ShortenLogMessage(const std::string& message, std::size_t limit) {
  static const std::string kElided = "...";
  if (message.size() <= limit || limit < kElided.size()) return message;
  auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80; };
  // With a 20-byte message and a limit of 10, head is 3 and tail is 16, giving the first 3 bytes,
  // the three dots and the last 4 bytes: 10 in all. Stepping over continuation bytes can only make
  // the result shorter.
  std::size_t head = (limit - kElided.size()) / 2;
  std::size_t tail = message.size() - (limit - kElided.size() - head);
  // Never through a UTF-8 sequence: the head ends, and the tail starts, at a character.
  while (head > 0 && continuation(head)) --head;
  while (tail < message.size() && continuation(tail)) ++tail;
  return message.substr(0, head) + kElided + message.substr(tail);
}

std::string FormatLogMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = FormatLogMessageV(format, args);
  va_end(args);
  return message;
}

}  // namespace platform
