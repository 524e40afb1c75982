// SPDX-License-Identifier: MIT
// The converter's window: a source and a target path, typed or picked through one shared file
// dialog, the "=" box that links the target to the source, Convert, a progress bar, and "?" for a
// short Info box. The window is the sink of every run: the run's progress moves the bar and its
// messages appear in message boxes of their own.
#ifndef KVT_QT_MAIN_H_
#define KVT_QT_MAIN_H_

#include <QString>
#include <QWidget>

#include <exception>
#include <string>

#include "conversion.h"
#include "file_system.h"

class QCheckBox;
class QDragEnterEvent;
class QDropEvent;
class QFileDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

class TForm1 : public QWidget, public kvt::TConversionSink {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  // Sets the progress bar; 0 shows an empty bar, like 1. The bar is painted before this returns,
  // so it moves during a run although the window handles no events meanwhile.
  void SetProgress(int position) override;
  // Shows `text` under `caption` in a box with one OK button and no icon, and returns when it is
  // dismissed. The box has no owner and blocks nothing: the window stays usable meanwhile.
  void ShowNotice(const kvt::TNotice& notice) override;

  // Convert takes one click at a time: the second click of a double-click is no second press.
  // Enter presses it when it has the focus, as Space does.
  bool eventFilter(QObject* watched, QEvent* event) override;

  // The files that runs work on; kvt::DefaultFileSystem() unless a test swaps it.
  void SetFileSystem(kvt::TFileSystem& fs) { file_system_ = &fs; }

  // The controls, named as in the window's design.
  QLabel* Label1;
  QLabel* Label2;
  QLineEdit* Edit1;
  QToolButton* SpeedButton1;
  QCheckBox* CheckBox1;
  QLineEdit* Edit2;
  QToolButton* SpeedButton2;
  QProgressBar* ProgressBar1;
  QPushButton* Button1;
  QToolButton* SpeedButton3;
  QFileDialog* OpenDialog1;

 private slots:
  void FormCreate();
  void CheckBox1Click();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void Button1Click();
  void SpeedButton3Click();

 protected:
  // A file dragged from a file manager and dropped anywhere on the window, its boxes included, is
  // taken as if picked with the source's "......". Several files, or what is no local file, are
  // refused.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // With "=" ticked, copies the source box into the target box and disables the target "......".
  void TargetFollowsSource();
  // A run shows a busy cursor. Ending it drops the clicks and keys that arrived meanwhile, which
  // would otherwise be carried out late: a Convert replayed after the run converts again.
  void BeginBusy();
  void EndBusy();
  // The window's frame at the design's place in the screen's pixels, moved only as far as it
  // takes to be whole on the screen.
  void PlaceOnScreen();
  void CreateControls();
  void CreateOpenDialog();
  // Runs OpenDialog1 on the name and filter entry chosen last. On a confirmed choice stores the
  // name in `path`, keeps both for the next time, makes the file's folder the current folder and
  // returns true.
  bool ExecuteOpenDialog(QString* path);

  kvt::TFileSystem* file_system_;
  // The name and the filter entry of the last confirmed choice; before the first one, no name
  // and the first entry.
  QString open_dialog_file_name_;
  QString open_dialog_filter_;
  bool busy_ = false;
};

// The general error report: an error that left a handler, in an application-modal box titled
// with the program's name, with a stop icon and one OK button.
void ShowErrorReport(const std::exception& error);

// The main window, created at start-up.
extern TForm1* Form1;

#endif  // KVT_QT_MAIN_H_
