// com.quillfern.app.net-filter: takes no arguments (given any, it prints its
// usage and ends with status 2). Once it is the only daemon on its folders
// (else it ends with status 1, or with status 0 when asked to stop while it
// waits for another), puts the saved rules in force, enters system-extension
// mode, opens the control channel and serves until the system asks it to
// stop, which stops the provider and ends the process with status 0.
#include <cstdio>
#include <cstdlib>

#include "control_channel.h"
#include "engine.h"
#include "filter_provider.h"
#include "platform/only_daemon.h"
#include "platform/stop_signal.h"
#include "platform/system_extension.h"

using namespace netfilter;

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: com.quillfern.app.net-filter (it takes no arguments)\n", stderr);
    return 2;
  }
  // Before the wait for another daemon, so that a stop then is never lost,
  // whatever the process inherited, and ends the wait at once.
  holdStopRequests();
  switch (becomeTheOnlyDaemon()) {
    case OnlyDaemon::only:
      break;
    case OnlyDaemon::stopRequested:
      return 0;
    case OnlyDaemon::refused:
      return 1;
  }

  // The system finds the provider by its class name.
  FilterDataProvider::registerClass();

  Engine::shared().loadSaved();
  SystemExtension::Default().start();
  ControlChannel::shared().start();

  awaitStopRequest();
  // Every install the channel answers is saved: it stops taking messages and
  // carries out those it has before the store writes its last.
  ControlChannel::shared().stop();
  SystemExtension::Default().stop(SystemExtension::stopReasonUserInitiated);
  Engine::shared().store().flush();
  std::fflush(nullptr);
  // The shared instances live until the process ends and their threads are
  // never joined, so the process ends without running static destructors.
  std::_Exit(0);
}
