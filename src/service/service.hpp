// Installing the program as a systemd service (unit, rsyslog and logrotate files, systemctl
// calls) and removing it again.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandem {

// Where the service files go and which systemctl runs: the machine itself unless tests say
// otherwise.
struct ServiceHost {
  std::string root = "/";               // "etc/..." is written under this folder
  std::string systemctl = "systemctl";  // searched on PATH unless it holds a "/"
};

// Writes the unit file, enables and starts the service, then registerRSysLog. The first failure
// ends the call; what was done before it stays.
Status registerService(const std::string& name, const std::string& programDir,
                       const std::vector<std::string>& command, const std::string& user,
                       const std::string& group, const std::string& description,
                       const ServiceHost& host = {});

// Stops and disables the service, removes its three files and restarts rsyslog. The log file
// stays.
Status unregisterService(const std::string& name, const ServiceHost& host = {});

// Writes the rsyslog and logrotate rules and restarts rsyslog.
Status registerRSysLog(const std::string& name, const ServiceHost& host = {});

// Runs `systemctl <verb> <unit>` without a shell and waits for it. A failure reads
// "<what>: <cause>", or "<what>: <cause> - <error output>" when the command wrote any.
Status runSystemctl(const ServiceHost& host, std::string_view verb, std::string_view unit,
                    std::string_view what);

// One word of an ExecStart= line: unchanged when systemd reads it as it is, else double-quoted
// with the escapes systemd undoes ("%%" for "%", and "$$" for "$" in the arguments).
std::string systemdExecWord(std::string_view word, bool executable);

}  // namespace tandem
