// kvtconvert, the command-line converter: parses the arguments, runs the engine on each file,
// prints its messages and returns the exit status.
#ifndef KVT_CLI_CLI_H_
#define KVT_CLI_CLI_H_

#include <ostream>
#include <string>
#include <vector>

namespace kvt {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // some file was not converted
inline constexpr int kExitUsage = 2;

struct TCliStreams {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;  // a progress bar is drawn only on a terminal
  // Whether the terminal takes the escape that clears to the end of the line; without it the bar
  // is rubbed out with blanks.
  bool err_takes_escapes = true;
};

// `args` excludes the program name.
int RunCli(const std::vector<std::string>& args, const TCliStreams& streams);

}  // namespace kvt

#endif  // KVT_CLI_CLI_H_
