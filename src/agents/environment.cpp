/*
 * Turns the system's name and the local clock into short strings, keeping no state between calls.
 */
#include "agents/environment.h"

#include <sys/utsname.h>

#include <cstdio>
#include <ctime>

#include "text/lines.h"

namespace zelkor::agents {

std::string platform_name() {
  utsname u{};
  if (uname(&u) != 0) return "linux";
  return text::ascii_lower(u.sysname);
}

std::string today_text() {
  // Fixed tables, because strftime's names follow the locale; tm_wday (Sunday 0) and tm_mon
  // (January 0) index them directly.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %s %02d %04d", days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
                tm.tm_year + 1900);
  return buf;
}

}  // namespace zelkor::agents
