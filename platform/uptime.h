// The uptime clock: how long the system has been running.
//
// This header is portable; each platform directory implements it in one file.
#pragma once

// Facts about the running process and its system.
class NSProcessInfo {
  public:
    // The one object that describes this process.
    static NSProcessInfo& processInfo() {
        static NSProcessInfo info;
        return info;
    }

    // Seconds since the system started, advancing with real time. Only
    // differences between two readings mean anything.
    double systemUptime() const;

  private:
    NSProcessInfo() = default;
};
