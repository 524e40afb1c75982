#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "conversion.h"
#include "file_identity.h"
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

// The length of the UTF-8 sequence that starts at text[i], or 0 when none does.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto tail = [&](std::size_t k, unsigned char low, unsigned char high) {
    return k < text.size() && byte(k) >= low && byte(k) <= high;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
  if (n == 0) return 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (!tail(i + 1, low, high)) return 0;
  for (std::size_t k = i + 2; k < i + n; ++k) {
    if (!tail(k, 0x80, 0xBF)) return 0;
  }
  return n;
}

// A file name or message as it may be shown on one line of a terminal: names are UTF-8 on every
// platform (Windows names are made so from the wide calls). Control characters, and bytes that
// are not UTF-8, are written as escapes (\n, \t, \xFF), so that a name with a newline
// cannot split a message or forge another. Anything else is shown as it is.
std::string Printable(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = Utf8Length(text, i);
    if (b >= 0x20 && b != 0x7F && n != 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
    ++i;
  }
  return out;
}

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
      if (i + 1 == args.size()) return "option '" + Printable(arg) + "' needs a TARGET";
      if (options.output) return "option '-o' given twice";
      options.output = args[++i];
    } else if (arg.rfind("--output=", 0) == 0 || arg.rfind("-o", 0) == 0) {
      if (options.output) return "option '-o' given twice";
      options.output = arg.substr(arg[1] == '-' ? 9 : 2);
    } else if (FileIdentityOf(arg)) {
      return "unknown option '" + Printable(arg) +
             "'; to convert the file of that name, put '--' " + "before it or write './" +
             Printable(arg) + "'";
    } else {
      return "unknown option '" + Printable(arg) + "'";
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
      : err_(streams.err), source_(source), bar_(bar), escapes_(streams.err_takes_escapes) {}
  ~TCliSink() override { ClearBar(); }

  void SetProgress(int position) override {
    if (!bar_) return;
    int shown = position < 0 ? 0 : position > 100 ? 100 : position;
    constexpr int kWidth = 30;
    int filled = shown * kWidth / 100;
    std::string line = std::string(kProgram) + ": [" + std::string(filled, '#') +
                       std::string(kWidth - filled, ' ') + "] " + std::to_string(shown) + "% " +
                       Printable(source_);
    // Without the escape, blanks cover what a longer line before left behind.
    std::size_t width = line.size();
    if (!escapes_ && width < drawn_width_) line.append(drawn_width_ - width, ' ');
    err_ << '\r' << line << std::flush;
    drawn_ = true;
    drawn_width_ = std::max(drawn_width_, width);
  }

  void ShowNotice(const std::string& text, const std::string&) override { Report(text); }

  void Report(const std::string& text) {
    ClearBar();
    err_ << kProgram << ": " << Printable(source_) << ": " << Printable(text) << '\n' << std::flush;
    failed_ = true;
  }

  bool failed() const { return failed_; }

 private:
  void ClearBar() {
    if (!drawn_) return;
    if (escapes_) {
      err_ << "\r\033[K";
    } else {
      err_ << '\r' << std::string(drawn_width_, ' ') << '\r';
    }
    err_ << std::flush;
    drawn_ = false;
    drawn_width_ = 0;
  }

  std::ostream& err_;
  const std::string& source_;
  bool bar_;
  bool escapes_;
  bool drawn_ = false;
  std::size_t drawn_width_ = 0;  // bytes, the widest line drawn since the bar was last cleared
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
    // Nothing marks a converted file, and converting one again would permute its header blocks
    // once more: a file named a second time, by any name, is skipped. Files are told apart by
    // identity, since names differ in many ways (./a.img, links).
    std::vector<std::pair<TFileIdentity, std::string>> named;
    for (const std::string& file : options.files) {
      std::optional<TFileIdentity> identity = FileIdentityOf(file);
      if (identity) {
        auto earlier = std::find_if(named.begin(), named.end(),
                                    [&](const auto& n) { return n.first == *identity; });
        if (earlier != named.end()) {
          TCliSink(streams, file, false)
              .Report("skipped: the same file as '" + earlier->second +
                      "', which this command converts once (converting it again would rewrite "
                      "its header blocks once more)");
          all_converted = false;
          continue;
        }
        named.emplace_back(*identity, file);
      }
      if (!ConvertOne(file, file, streams, options.quiet)) all_converted = false;
    }
  }
  return all_converted ? kExitOk : kExitFailed;
}

}  // namespace kvt
