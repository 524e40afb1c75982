// SPDX-License-Identifier: MIT
// What both windows share: captions and texts, the controls' places, and the general error
// report's wording. Each toolkit's window builds its controls from these.
#ifndef KVT_UI_COMMON_FORM_DESIGN_H_
#define KVT_UI_COMMON_FORM_DESIGN_H_

#include <string>

#include "conversion.h"
#include "version.h"

namespace kvt::ui {

inline constexpr char kFormCaption[] = "KVT1.10/2.00 converter";
inline constexpr int kClientWidth = 326;  // at 96 pixels per inch
inline constexpr int kClientHeight = 116;
inline constexpr int kFormLeft = 370;
inline constexpr int kFormTop = 135;
inline constexpr char kFontName[] = "MS Sans Serif";
inline constexpr int kFontPixelHeight = 11;  // 8 points at 96 pixels per inch

// A control's place in client pixels at 96 pixels per inch.
struct TControlPlace {
  const char* name;
  int left;
  int top;
  int width;
  int height;
};

inline constexpr TControlPlace kLabel1 = {"Label1", 40, 8, 23, 13};
inline constexpr TControlPlace kLabel2 = {"Label2", 224, 8, 13, 13};
inline constexpr TControlPlace kEdit1 = {"Edit1", 8, 24, 110, 21};
inline constexpr TControlPlace kSpeedButton1 = {"SpeedButton1", 120, 24, 23, 22};
inline constexpr TControlPlace kCheckBox1 = {"CheckBox1", 152, 24, 33, 17};
inline constexpr TControlPlace kEdit2 = {"Edit2", 184, 24, 110, 21};
inline constexpr TControlPlace kSpeedButton2 = {"SpeedButton2", 296, 24, 23, 22};
inline constexpr TControlPlace kProgressBar1 = {"ProgressBar1", 8, 56, 313, 17};
inline constexpr TControlPlace kButton1 = {"Button1", 128, 80, 75, 25};
inline constexpr TControlPlace kSpeedButton3 = {"SpeedButton3", 296, 80, 25, 25};

inline constexpr char kLabel1Text[] = "From";
inline constexpr char kLabel2Text[] = "To";
inline constexpr char kBrowseText[] = "......";
inline constexpr char kCheckBox1Text[] = "=";
inline constexpr char kButton1Text[] = "Convert";
inline constexpr char kSpeedButton3Text[] = "?";

// What screen readers call the controls whose captions say little by themselves. The two boxes
// are named by the labels above them ("From", "To") and Convert by its caption; what the window
// shows stays as above.
inline constexpr char kSpeedButton1Name[] = "Choose the source file";
inline constexpr char kSpeedButton2Name[] = "Choose the target file";
inline constexpr char kCheckBox1Name[] = "Target is the source";
inline constexpr char kSpeedButton3Name[] = "Info";
inline constexpr char kProgressBar1Name[] = "Progress";

inline constexpr int kProgressMin = 1;
inline constexpr int kProgressMax = 100;

// The file dialog's three filter entries: description and pattern.
struct TFilterEntry {
  const char* description;
  const char* pattern;
};
inline constexpr TFilterEntry kOpenDialogFilter[] = {
    {"KVT   *.img file", "*.img"},
    {"KVT   *.lay file", "*.lay"},
    {"KVT   *.imi file", "*.imi"},
};

inline constexpr char kInfoCaption[] = "Info";
// Four lines, each ended by CR LF: what the program does, an empty line, credit and dates.
inline constexpr char kInfoText[] =
    "Converts *.img, *.imi or *.lay files created with KVT1.10 and KVT2.00 to Magellan "
    "acceptable format\r\n"
    "\r\n"
    "Written by the kvtconvert developers\r\n"
    "Release " KVT_VERSION_SHORT ", " KVT_RELEASE_DATE "\r\n";

// A run's refusals, as the windows show them: in a box captioned kNoticeCaption, with one of two
// texts whatever the reason (the second followed directly by the path of the source or target).
inline constexpr char kNoticeCaption[] = "Error";
inline constexpr char kBadExtensionText[] = "file extension must be LAY, IMI or IMG";
inline constexpr char kCannotOpenText[] = "Can not open file ";
std::string NoticeText(const TNotice& notice);

// The title of the general error report, made from the program file's name (a path may be given):
// cut at its first dot, every letter after the first in lower case. "KVT110convert.exe" gives
// "Kvt110convert".
std::string ApplicationTitle(const std::string& program_file);

// The general error report's text: the error's description, with a full stop added when its last
// character sorts after "." (a letter or a digit does; a blank, "!" or ")" does not).
std::string ErrorReportText(const std::string& description);

}  // namespace kvt::ui

#endif  // KVT_UI_COMMON_FORM_DESIGN_H_
