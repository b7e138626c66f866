// Dates in local time.
#pragma once
#include <cstdint>
#include <string>

namespace fw {

class Date {
 public:
  Date();  // now
  static Date FromUnix(int64_t seconds);
  // Seconds since 1 January 1904, as the framework counts them.
  double TotalSeconds() const { return static_cast<double>(unix_) + 2082844800.0; }
  void SetTotalSeconds(double s) { unix_ = static_cast<int64_t>(s - 2082844800.0); }
  int64_t UnixSeconds() const { return unix_; }
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int DayOfYear() const;
  int DayOfWeek() const;  // 1 = Sunday
  std::string SQLDateTime() const;

 private:
  int64_t unix_;
};

}  // namespace fw
