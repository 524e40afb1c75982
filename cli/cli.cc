#include "cli.h"

#include <exception>
#include <optional>

#include "conversion.h"
#include "version.h"

namespace kvt {
namespace {

constexpr char kProgram[] = "kvtconvert";

constexpr char kUsage[] =
    "Usage: kvtconvert [-q] FILE...\n"
    "       kvtconvert [-q] -o TARGET SOURCE\n"
    "Convert KVT 1.10 and 2.00 data files (.img, .imi, .lay) to the format Magellan accepts.\n"
    "\n"
    "Each FILE is converted in place. With -o, SOURCE is converted into TARGET, which is\n"
    "emptied and overwritten when it exists; SOURCE is left as it was. Converting a file that\n"
    "was converted already rewrites its header blocks once more.\n"
    "\n"
    "  -o, --output=TARGET  convert SOURCE into TARGET\n"
    "  -q, --quiet          draw no progress bar\n"
    "      --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "      --               end of options: every argument after it is a file\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 when any was not, 2 for a usage error.\n";

struct TOptions {
  std::vector<std::string> files;
  std::optional<std::string> output;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Returns an error text for a usage error.
std::optional<std::string> Parse(const std::vector<std::string>& args, TOptions& options) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 == args.size()) return "option '" + arg + "' needs a TARGET";
      if (options.output) return "option '-o' given twice";
      options.output = args[++i];
    } else if (arg.rfind("--output=", 0) == 0 || arg.rfind("-o", 0) == 0) {
      if (options.output) return "option '-o' given twice";
      options.output = arg.substr(arg[1] == '-' ? 9 : 2);
    } else {
      return "unknown option '" + arg + "'";
    }
  }
  if (options.help || options.version) return std::nullopt;
  if (options.files.empty()) return "no file given";
  if (options.output && options.files.size() != 1) return "-o takes exactly one SOURCE";
  return std::nullopt;
}

// Prints the run's messages as "kvtconvert: SOURCE: TEXT", and a progress bar on a terminal.
class TCliSink : public TConversionSink {
 public:
  TCliSink(const TCliStreams& streams, const std::string& source, bool bar)
      : err_(streams.err), source_(source), bar_(bar) {}
  ~TCliSink() override { ClearBar(); }

  void SetProgress(int position) override {
    if (!bar_) return;
    int shown = position < 0 ? 0 : position > 100 ? 100 : position;
    constexpr int kWidth = 30;
    int filled = shown * kWidth / 100;
    err_ << '\r' << kProgram << ": [" << std::string(filled, '#')
         << std::string(kWidth - filled, ' ') << "] " << shown << "% " << source_ << std::flush;
    drawn_ = true;
  }

  void ShowNotice(const std::string& text, const std::string&) override { Report(text); }

  void Report(const std::string& text) {
    ClearBar();
    err_ << kProgram << ": " << source_ << ": " << text << '\n' << std::flush;
    failed_ = true;
  }

  bool failed() const { return failed_; }

 private:
  void ClearBar() {
    if (!drawn_) return;
    err_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  std::ostream& err_;
  const std::string& source_;
  bool bar_;
  bool drawn_ = false;
  bool failed_ = false;
};

// Converts one file; returns whether it was converted.
bool ConvertOne(const std::string& source, const std::string& target, const TCliStreams& streams,
                bool quiet) {
  TCliSink sink(streams, source, streams.err_is_terminal && !quiet);
  try {
    ConvertFile(source, target, sink);
  } catch (const std::exception& e) {  // TIoError, or memory running out
    sink.Report(e.what());
  }
  return !sink.failed();
}

}  // namespace

int RunCli(const std::vector<std::string>& args, const TCliStreams& streams) {
  TOptions options;
  if (std::optional<std::string> error = Parse(args, options)) {
    streams.err << kProgram << ": " << *error << "\n"
                << "Try 'kvtconvert --help' for more information.\n";
    return kExitUsage;
  }
  if (options.help) {
    streams.out << kUsage;
    return kExitOk;
  }
  if (options.version) {
    streams.out << kProgram << " " << KVT_VERSION << "\n";
    return kExitOk;
  }
  bool all_converted = true;
  if (options.output) {
    all_converted = ConvertOne(options.files.front(), *options.output, streams, options.quiet);
  } else {
    for (const std::string& file : options.files) {
      if (!ConvertOne(file, file, streams, options.quiet)) all_converted = false;
    }
  }
  return all_converted ? kExitOk : kExitFailed;
}

}  // namespace kvt
