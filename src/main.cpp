// The process entry: one verb picks the service or a one-shot command.
#include <csignal>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "server/config.hpp"
#include "app/run.hpp"
#include "service/service.hpp"
#include "update/update.hpp"

using namespace tandem;

namespace {

// Register, unregister and update all pass this one name; if it changes, unregister no longer
// names a service registered under the old one.
constexpr const char* serviceName = "velmora-builder-tandem";

void printHelp(const std::string& program) {
  infoLogger().printf("Usage: {} <run|register|unregister|update|update-no-restart|help|version>\n",
                      pathBase(program));
}

Config loadConfigOrDie(const std::string& dir) {
  auto cfg = loadConfig(pathJoin({dir, "config.json"}));
  // This relies on fatal not returning, since the next line dereferences the result without
  // another check.
  if (!cfg) fatal(fmt::format("Error: failed loading config: {}\n", cfg.error()));
  return *cfg;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must show up as a write error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 1 || !argv[0]) fatal("Path resolve error: no program path\n");
  auto program = pathAbs(argv[0]);
  if (!program) fatal(fmt::format("Path resolve error: {}\n", program.error()));
  // config.json is looked up beside the program, and the same directory goes to run, register and
  // update.
  std::string dir = pathDir(*program);
  // A missing verb prints the same usage text as "help" but exits with 1 instead of 0, so a
  // calling script can tell them apart.
  if (argc < 2) {
    printHelp(*program);
    exitProcess(1);
  }
  std::string_view verb = argv[1];
  if (verb == "run") {
    infoLogger().print("Starting service...");
    Config cfg = loadConfigOrDie(dir);
    if (auto r = run(cfg, dir); !r) fatal(fmt::format("Error: {}\n", r.error()));
    infoLogger().print("Done.");
    exitProcess(0);
  }
  if (verb == "help" || verb == "--help") {
    printHelp(*program);
    exitProcess(0);
  }
  // "--verion", spelt so, is part of the command line that callers already use: not a typo to fix.
  if (verb == "version" || verb == "--verion") {
    infoLogger().printf("{}\n", serviceVersion);
    exitProcess(0);
  }
  if (verb == "register") {
    infoLogger().print("Registering service...");
    Config cfg = loadConfigOrDie(dir);
    // The registered command is the absolute program path plus "run", so a service start comes
    // back through the "run" branch above.
    if (auto r = registerService(serviceName, dir, {*program, "run"}, cfg.user, cfg.group,
                                 "Velmora builder collaboration");
        !r)
      fatal(fmt::format("Service error: {}\n", r.error()));
    infoLogger().print("Done.");
    exitProcess(0);
  }
  // No config is loaded here, so a missing or broken config.json does not stop the service from
  // being unregistered.
  if (verb == "unregister") {
    infoLogger().print("Unregistering service...");
    if (auto r = unregisterService(serviceName); !r)
      fatal(fmt::format("Service error: {}\n", r.error()));
    infoLogger().print("Done.");
    exitProcess(0);
  }
  if (verb == "update" || verb == "update-no-restart") {
    infoLogger().print("Updating service...");
    Config cfg = loadConfigOrDie(dir);
    // Both verbs share this call; the comparison passes true for "update-no-restart" and false for
    // "update".
    if (auto r = handleUpdate(dir, serviceName, serviceVersion, cfg.user,
                              verb == "update-no-restart", cfg.group);
        !r)
      fatal(fmt::format("Update error: {}\n", r.error()));
    infoLogger().print("Done.");
    exitProcess(0);
  }
  // Verbs match exactly, so "Run" ends here; the branches above all leave the process themselves.
  fatal(fmt::format("Error: unknown argument '{}'\n", verb));
}
