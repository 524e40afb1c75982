// SPDX-License-Identifier: MIT
#include "form_design.h"

namespace kvt::ui {

std::string NoticeText(const TNotice& notice) {
  if (notice.kind == TNoticeKind::nkBadExtension) return kBadExtensionText;
  // Any kind but nkBadExtension ends here, so a newly added one would too.
  return kCannotOpenText + notice.path;
}

std::string ApplicationTitle(const std::string& program_file) {
  // Folders go first, so a dot in a folder's name cannot cut the title short.
  std::size_t name = program_file.find_last_of("/\\");
  std::string title = program_file.substr(name == std::string::npos ? 0 : name + 1);
  title = title.substr(0, title.find('.'));
  // Only A to Z change; bytes of other UTF-8 letters stay as they are.
  for (std::size_t i = 1; i < title.size(); ++i) {
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  }
  return title;
}

std::string ErrorReportText(const std::string& description) {
  // Compared as unsigned bytes: characters above 127 sort after the full stop too.
  if (!description.empty() && static_cast<unsigned char>(description.back()) > '.') {
    return description + ".";
  }
  // An empty description stays empty, and "Failed." gets no second full stop.
  return description;
}

}  // namespace kvt::ui
