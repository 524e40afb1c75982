#include "form_design.h"

namespace kvt::ui {

std::string NoticeText(const TNotice& notice) {
  if (notice.kind == TNoticeKind::nkBadExtension) return kBadExtensionText;
  return kCannotOpenText + notice.path;
}

std::string ErrorReportText(const std::string& description) {
  // Compared as unsigned bytes: characters above 127 sort after the full stop too.
  if (!description.empty() && static_cast<unsigned char>(description.back()) > '.') {
    return description + ".";
  }
  return description;
}

}  // namespace kvt::ui
