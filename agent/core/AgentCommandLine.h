// What rivoAgent answers on its command line before it starts an agent: --help and --version print
// and end the process; anything else (Qt's own options among them) is left to the application.
//
// Called from main before the application object exists, so that asking needs no display.
#pragma once

#include <optional>

namespace AgentCommandLine {
// The exit code when the command line was a question that has been answered, none to start the agent.
std::optional<int> answer(int argc, char **argv);
}
