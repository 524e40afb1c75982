// SPDX-License-Identifier: MIT
// The window driven as a user drives it: clicks, typing, the shared file dialog and the message
// boxes, on Qt's offscreen platform. Boxes and dialogs are answered from timers, because each one
// waits in an event loop of its own.
#include "main.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

#include "file_system.h"
#include "journal.h"

namespace {

constexpr char kAnswered[] = "kvtTestAnswered";

// Calls `act` with the next window of type T that shows and was not answered yet, from whichever
// event loop is running then. Gives up after a few seconds; callers check that `act` ran.
template <typename T>
void WhenShown(std::function<void(T*)> act) {
  auto* timer = new QTimer;
  QDeadlineTimer deadline(5000);
  QObject::connect(timer, &QTimer::timeout, [timer, deadline, act] {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      auto* found = qobject_cast<T*>(window);
      if (found != nullptr && found->isVisible() && !found->property(kAnswered).toBool()) {
        found->setProperty(kAnswered, true);
        timer->stop();
        timer->deleteLater();
        act(found);
        return;
      }
    }
    if (deadline.hasExpired()) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

// What a message box showed and how it sat among the windows, taken while it was open.
struct TBoxSeen {
  bool shown = false;
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool ok_only = false;
  bool owned = true;
  bool blocks_windows = false;  // it is the application's active modal window
  // What the user sees: the one text in the box is text(), shown as plain text.
  QString shown_text;
  bool plain = false;
  // The box is on the screen, and the text has the room it needs inside it.
  bool fits = false;
};

// The labels of a box that show text (the icon is a label with a picture).
QList<QLabel*> ShownTexts(QMessageBox* box) {
  QList<QLabel*> shown;
  for (QLabel* label : box->findChildren<QLabel*>()) {
    if (label->isVisibleTo(box) && !label->text().isEmpty()) shown << label;
  }
  return shown;
}

// Whether `label` shows all of its text: it lies inside the box, which lies on the screen, and it
// is at least as wide as the narrowest it can be and as high as its text needs at its width.
bool ShowsAllOf(QMessageBox* box, QLabel* label) {
  const QRect screen = box->screen()->availableGeometry();
  if (box->frameGeometry().width() > screen.width()) return false;
  if (box->frameGeometry().height() > screen.height()) return false;
  if (!box->rect().contains(QRect(label->mapTo(box, QPoint(0, 0)), label->size()))) return false;
  if (label->minimumSizeHint().width() > label->width()) return false;
  const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width())
                                                : label->sizeHint().height();
  return needed <= label->height();
}

TBoxSeen Look(QMessageBox* box) {
  TBoxSeen seen;
  seen.shown = true;
  seen.title = box->windowTitle();
  seen.text = box->text();
  const QList<QLabel*> texts = ShownTexts(box);
  if (texts.size() == 1) {
    seen.shown_text = texts.first()->text();
    seen.plain = box->textFormat() == Qt::PlainText &&
                 texts.first()->textFormat() == Qt::PlainText && seen.shown_text == seen.text;
    seen.fits = ShowsAllOf(box, texts.first());
  }
  seen.icon = box->icon();
  seen.ok_only = box->standardButtons() == QMessageBox::Ok && box->buttons().size() == 1;
  seen.owned = box->parentWidget() != nullptr;
  seen.blocks_windows = QApplication::activeModalWidget() == box;
  return seen;
}

void PressOk(QMessageBox* box) { box->button(QMessageBox::Ok)->click(); }

// Clicks `control` through the window system, as a real click arrives: a window that a modal box
// blocks does not receive it.
void ClickThroughWindow(TForm1& form, QWidget* control) {
  QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {},
                    control->mapTo(&form, control->rect().center()));
}

// How the test answers the open dialog.
struct TDialogAnswer {
  QString name;          // typed into the name box; nothing typed when empty
  bool confirm = true;   // Open, or Cancel
  int filter_downs = 0;  // presses of the down key on the file-type list before answering
};

// What the open dialog showed when it opened, and what happened to the answer.
struct TDialogSeen {
  bool shown = false;
  QString title;
  QStringList filter_entries;
  QString filter;
  QString name_box;
  QString directory;
  QStringList history;        // the folders in the "Look in" list
  QStringList model_filters;  // the patterns applied to the list of files
  QStringList model_filters_after;
  bool closed = false;  // the answer closed the dialog
};

QStringList ModelFilters(QFileDialog* dialog) {
  auto* model = dialog->findChild<QFileSystemModel*>();
  return model != nullptr ? model->nameFilters() : QStringList{};
}

void AnswerNextDialog(const TDialogAnswer& answer, TDialogSeen* seen) {
  WhenShown<QFileDialog>([answer, seen](QFileDialog* dialog) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    seen->shown = true;
    seen->title = dialog->windowTitle();
    for (int i = 0; types != nullptr && i < types->count(); ++i) {
      seen->filter_entries << types->itemText(i);
    }
    seen->filter = dialog->selectedNameFilter();
    seen->name_box = name != nullptr ? name->text() : QString();
    seen->directory = dialog->directory().absolutePath();
    seen->history = dialog->history();
    seen->model_filters = ModelFilters(dialog);

    for (int i = 0; types != nullptr && i < answer.filter_downs; ++i) {
      QTest::keyClick(types, Qt::Key_Down);
    }
    seen->model_filters_after = ModelFilters(dialog);
    if (name != nullptr && !answer.name.isEmpty()) name->setText(answer.name);
    if (buttons != nullptr) {
      QAbstractButton* button =
          buttons->button(answer.confirm ? QDialogButtonBox::Open : QDialogButtonBox::Cancel);
      if (button != nullptr) QTest::mouseClick(button, Qt::LeftButton);
    }
    seen->closed = !dialog->isVisible();
    if (!seen->closed) dialog->reject();  // so that a failing test does not hang
    // The one dialog serves every browse: the next showing is answered again.
    dialog->setProperty(kAnswered, false);
  });
}

// A file on a full disk: every write fails with ENOSPC.
class TNoRoomFile : public kvt::TFileWrapper {
 public:
  using TFileWrapper::TFileWrapper;
  kvt::TIoResult Write(const void*, std::size_t) override { return kvt::TIoResult::Failed(ENOSPC); }
};

// The real files, with runs counted and, while `full` is set, a full disk for the file
// converted (its checksum word, the one change the fixture needs, cannot be written).
class TFullDiskFileSystem : public kvt::TFileSystemWrapper {
 public:
  TFullDiskFileSystem() : TFileSystemWrapper(kvt::DefaultFileSystem()) {}
  kvt::TOpenResult OpenExisting(const std::string& path) override {
    kvt::TOpenResult opened = target().OpenExisting(path);
    if (path.ends_with(kvt::JournalPath(""))) return opened;  // the journal: room enough
    ++runs;
    if (full && opened.file) opened.file = std::make_unique<TNoRoomFile>(std::move(opened.file));
    return opened;
  }
  int runs = 0;
  bool full = true;
};

// Four words; converted, the last holds the exclusive-or of the three before it.
const QByteArray kSourceBytes("\x01\x00\x02\x00\x04\x00\xFF\xFF", 8);
const QByteArray kConvertedBytes("\x01\x00\x02\x00\x04\x00\x07\x00", 8);

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Counts the paint events that a widget receives.
class TPaintCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

}  // namespace

class TForm1Test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void layoutFollowsTheDesign();
  void focusMovesThroughFourControls();
  void checkBoxLinksTheTarget_data();
  void checkBoxLinksTheTarget();
  void typingDoesNotLinkTheBoxes();
  void sourceBrowse_data();
  void sourceBrowse();
  void targetBrowse_data();
  void targetBrowse();
  void dialogKeepsNameAndFilter();
  void dialogAcceptsNamesNotYetThere_data();
  void dialogAcceptsNamesNotYetThere();
  void convertUsesTheBoxesAsTyped_data();
  void convertUsesTheBoxesAsTyped();
  void runMessagesLeaveTheWindowUsable_data();
  void runMessagesLeaveTheWindowUsable();
  void ioErrorReachesTheErrorReport();
  void setProgressShowsThePosition_data();
  void setProgressShowsThePosition();
  void setProgressPaintsAtOnce();
  void infoBox();
  void doubleClickOnConvertConvertsOnce();
  void inputDuringARunIsDropped();
  void droppedFileActsAsPicked_data();
  void droppedFileActsAsPicked();
  void dropsOnTheWindowAndItsBoxes_data();
  void dropsOnTheWindowAndItsBoxes();
  void boxesShowPathsAsTheyAre_data();
  void boxesShowPathsAsTheyAre();
  void boxTextsFitLineForLine_data();
  void boxTextsFitLineForLine();
  void boxOpenedOverABoxIsPainted();
  void controlsHaveAccessibleNames();
  void enterAndSpacePressTheFocusedConvert_data();
  void enterAndSpacePressTheFocusedConvert();
  void windowIsWholeOnTheScreen();
  void fileDialogKeepsNoSettings();
  void dialogTakesATypedName_data();
  void dialogTakesATypedName();
  // These two run the application's event loop to its end; they come last.
  void closingTheWindowEndsTheProgram();
  void closingTheWindowEndsTheProgramWithABoxOpen();

 private:
  // Qt's file dialog keeps its last folder and view in the user's Qt settings unless the window
  // stops it; the tests' settings are apart, so that a window that failed to would neither read
  // nor change the user's.
  QTemporaryDir settings_dir_;
  // A fresh window, shown, and a folder for the files of one test.
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<QTemporaryDir> dir_;
  QString start_folder_;

  QString Path(const QString& name) const { return dir_->filePath(name); }
};

void TForm1Test::initTestCase() {
  QVERIFY(settings_dir_.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
}

void TForm1Test::init() {
  start_folder_ = QDir::currentPath();
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
  form_ = std::make_unique<TForm1>();
  form_->show();
  QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void TForm1Test::cleanup() {
  form_.reset();
  // A confirmed dialog choice changes the current folder.
  QDir::setCurrent(start_folder_);
  dir_.reset();
}

void TForm1Test::layoutFollowsTheDesign() {
  TForm1& form = *form_;
  QCOMPARE(form.objectName(), QStringLiteral("Form1"));
  QCOMPARE(form.windowTitle(), QStringLiteral("KVT1.10/2.00 converter"));
  QVERIFY(form.windowFlags().testFlag(Qt::Tool));
  QVERIFY(!form.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  QCOMPARE(form.size(), QSize(326, 116));
  QCOMPARE(form.minimumSize(), form.maximumSize());
  QCOMPARE(form.pos(), QPoint(370, 135));
  QCOMPARE(form.font().pixelSize(), 11);

  struct {
    const char* name;
    const char* kind;
    QRect place;
    const char* text;
  } controls[] = {
      {"Label1", "QLabel", {40, 8, 23, 13}, "From"},
      {"Label2", "QLabel", {224, 8, 13, 13}, "To"},
      {"Edit1", "QLineEdit", {8, 24, 110, 21}, ""},
      {"SpeedButton1", "QAbstractButton", {120, 24, 23, 22}, "......"},
      {"CheckBox1", "QCheckBox", {152, 24, 33, 17}, "="},
      {"Edit2", "QLineEdit", {184, 24, 110, 21}, ""},
      {"SpeedButton2", "QAbstractButton", {296, 24, 23, 22}, "......"},
      {"ProgressBar1", "QProgressBar", {8, 56, 313, 17}, nullptr},
      {"Button1", "QPushButton", {128, 80, 75, 25}, "Convert"},
      {"SpeedButton3", "QAbstractButton", {296, 80, 25, 25}, "?"},
  };
  for (const auto& c : controls) {
    auto* control = form.findChild<QWidget*>(QString::fromLatin1(c.name));
    QVERIFY2(control != nullptr, c.name);
    QVERIFY2(control->inherits(c.kind), c.name);
    if (auto* label = qobject_cast<QLabel*>(control)) {
      // Labels grow to their text, from the design's place.
      QCOMPARE(label->pos(), c.place.topLeft());
      QCOMPARE(label->height(), c.place.height());
      QVERIFY2(label->width() >= c.place.width(), c.name);
      QVERIFY2(label->width() >= label->sizeHint().width(), c.name);
    } else {
      QCOMPARE(control->geometry(), c.place);
    }
    if (c.text == nullptr) continue;
    QString text = control->property("text").toString();
    QCOMPARE(text, QString::fromLatin1(c.text));
  }
  QCOMPARE(form.OpenDialog1->objectName(), QStringLiteral("OpenDialog1"));

  // How the window starts.
  QVERIFY(form.CheckBox1->isChecked());
  QVERIFY(form.SpeedButton1->isEnabled());
  QVERIFY(!form.SpeedButton2->isEnabled());
  QVERIFY(form.SpeedButton3->isEnabled());
  QCOMPARE(form.ProgressBar1->minimum(), 1);
  QCOMPARE(form.ProgressBar1->maximum(), 100);
  QCOMPARE(form.ProgressBar1->value(), 1);
}

void TForm1Test::focusMovesThroughFourControls() {
  TForm1& form = *form_;
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  QCOMPARE(QApplication::focusWidget(), form.CheckBox1);
  QWidget* order[] = {form.Edit1, form.Edit2, form.Button1, form.CheckBox1};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), next);
  }
  // Clicking a speed button leaves the focus where it was.
  form.CheckBox1->setChecked(false);
  form.Edit2->setFocus();
  TDialogSeen seen;
  AnswerNextDialog({QString(), false, 0}, &seen);
  QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
  QVERIFY(seen.shown);
  QCOMPARE(form.focusWidget(), form.Edit2);
}

void TForm1Test::checkBoxLinksTheTarget_data() {
  QTest::addColumn<bool>("ticked_before");
  QTest::addColumn<QString>("target_after");
  QTest::addColumn<bool>("target_browse_after");
  QTest::newRow("untick: target kept, its browse enabled") << true << "target.img" << true;
  QTest::newRow("tick: target takes the source, its browse disabled")
      << false << "source.img" << false;
}

void TForm1Test::checkBoxLinksTheTarget() {
  QFETCH(bool, ticked_before);
  QFETCH(QString, target_after);
  QFETCH(bool, target_browse_after);
  TForm1& form = *form_;
  if (!ticked_before) QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  QCOMPARE(form.CheckBox1->isChecked(), ticked_before);
  form.Edit1->setText(QStringLiteral("source.img"));
  form.Edit2->setText(QStringLiteral("target.img"));

  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  QCOMPARE(form.CheckBox1->isChecked(), !ticked_before);
  QCOMPARE(form.Edit1->text(), QStringLiteral("source.img"));
  QCOMPARE(form.Edit2->text(), target_after);
  QCOMPARE(form.SpeedButton2->isEnabled(), target_browse_after);
}

void TForm1Test::typingDoesNotLinkTheBoxes() {
  TForm1& form = *form_;
  QVERIFY(form.CheckBox1->isChecked());
  QTest::keyClicks(form.Edit1, QStringLiteral("typed.img"));
  QCOMPARE(form.Edit1->text(), QStringLiteral("typed.img"));
  QCOMPARE(form.Edit2->text(), QString());
  // The target box takes typing although "=" is ticked.
  QTest::keyClicks(form.Edit2, QStringLiteral("other.img"));
  QCOMPARE(form.Edit2->text(), QStringLiteral("other.img"));
  QCOMPARE(form.Edit1->text(), QStringLiteral("typed.img"));
  QVERIFY(form.CheckBox1->isChecked());
}

void TForm1Test::sourceBrowse_data() {
  QTest::addColumn<bool>("ticked");
  QTest::addColumn<bool>("confirm");
  QTest::addColumn<bool>("source_picked");
  QTest::addColumn<QString>("target_after");  // "picked" stands for the picked path
  QTest::addColumn<bool>("target_browse_after");
  QTest::newRow("ticked, confirmed") << true << true << true << "picked" << false;
  QTest::newRow("ticked, cancelled: source box still copied")
      << true << false << false << "typed.img" << false;
  QTest::newRow("unticked, confirmed: target untouched")
      << false << true << true << "kept.img" << true;
  QTest::newRow("unticked, cancelled") << false << false << false << "kept.img" << true;
}

void TForm1Test::sourceBrowse() {
  QFETCH(bool, ticked);
  QFETCH(bool, confirm);
  QFETCH(bool, source_picked);
  QFETCH(QString, target_after);
  QFETCH(bool, target_browse_after);
  TForm1& form = *form_;
  if (!ticked) QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  form.Edit1->setText(QStringLiteral("typed.img"));
  form.Edit2->setText(QStringLiteral("kept.img"));
  const QString picked = Path(QStringLiteral("picked.img"));

  TDialogSeen seen;
  AnswerNextDialog({picked, confirm, 0}, &seen);
  QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
  QVERIFY(seen.shown);
  QVERIFY(seen.closed);

  QCOMPARE(form.Edit1->text(), source_picked ? picked : QStringLiteral("typed.img"));
  QCOMPARE(form.Edit2->text(), target_after == "picked" ? picked : target_after);
  QCOMPARE(form.SpeedButton2->isEnabled(), target_browse_after);
}

void TForm1Test::targetBrowse_data() {
  QTest::addColumn<bool>("confirm");
  QTest::newRow("confirmed") << true;
  QTest::newRow("cancelled") << false;
}

void TForm1Test::targetBrowse() {
  QFETCH(bool, confirm);
  TForm1& form = *form_;
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  form.Edit1->setText(QStringLiteral("source.img"));
  form.Edit2->setText(QStringLiteral("target.img"));
  const QString picked = Path(QStringLiteral("picked.img"));

  TDialogSeen seen;
  AnswerNextDialog({picked, confirm, 0}, &seen);
  QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
  QVERIFY(seen.shown);
  QVERIFY(seen.closed);
  QCOMPARE(form.Edit1->text(), QStringLiteral("source.img"));
  QCOMPARE(form.Edit2->text(), confirm ? picked : QStringLiteral("target.img"));
  QVERIFY(form.SpeedButton2->isEnabled());
}

void TForm1Test::dialogKeepsNameAndFilter() {
  TForm1& form = *form_;
  const QString chosen = Path(QStringLiteral("chosen.lay"));

  // First use: the first entry, no name, no title of its own. The source's pick goes through the
  // second entry.
  TDialogSeen first;
  AnswerNextDialog({chosen, true, 1}, &first);
  QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
  QVERIFY(first.shown);
  QVERIFY(first.closed);
  const QStringList entries = {QStringLiteral("KVT   *.img file"),
                               QStringLiteral("KVT   *.lay file"),
                               QStringLiteral("KVT   *.imi file")};
  QCOMPARE(first.filter_entries, entries);
  QCOMPARE(first.filter, entries[0]);
  QCOMPARE(first.model_filters, QStringList{QStringLiteral("*.img")});
  QCOMPARE(first.model_filters_after, QStringList{QStringLiteral("*.lay")});
  QCOMPARE(first.name_box, QString());
  QCOMPARE(first.title, QStringLiteral("Open"));
  QCOMPARE(form.Edit1->text(), chosen);

  // The target's browse opens on the source's name and entry. A cancelled dialog changes neither.
  QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  TDialogSeen second;
  AnswerNextDialog({Path(QStringLiteral("dropped.img")), false, 2}, &second);
  QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
  QVERIFY(second.shown);
  QCOMPARE(second.filter, entries[1]);
  QCOMPARE(second.model_filters, QStringList{QStringLiteral("*.lay")});
  QCOMPARE(second.name_box, QStringLiteral("chosen.lay"));
  QCOMPARE(second.directory, dir_->path());

  TDialogSeen third;
  AnswerNextDialog({QString(), true, 0}, &third);
  QTest::mouseClick(form.SpeedButton2, Qt::LeftButton);
  QVERIFY(third.shown);
  QCOMPARE(third.filter, entries[1]);
  QCOMPARE(third.name_box, QStringLiteral("chosen.lay"));
  QCOMPARE(form.Edit2->text(), chosen);
}

void TForm1Test::dialogAcceptsNamesNotYetThere_data() {
  QTest::addColumn<QString>("name");            // below the test's folder
  QTest::addColumn<QString>("current_folder");  // afterwards; empty: unchanged
  QTest::newRow("existing file") << "sub/old.img"
                                 << "sub";
  QTest::newRow("new file") << "sub/new.img"
                            << "sub";
  QTest::newRow("new file in a folder not yet there") << "missing/deeper/new.img"
                                                      << "";
}

void TForm1Test::dialogAcceptsNamesNotYetThere() {
  QFETCH(QString, name);
  QFETCH(QString, current_folder);
  TForm1& form = *form_;
  QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("sub")));
  WriteFile(Path(QStringLiteral("sub/old.img")), kSourceBytes);
  const QString before = QDir::currentPath();

  TDialogSeen seen;
  AnswerNextDialog({Path(name), true, 0}, &seen);
  QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
  QVERIFY(seen.shown);
  QVERIFY(seen.closed);
  QCOMPARE(form.Edit1->text(), Path(name));
  QCOMPARE(QDir::currentPath(), current_folder.isEmpty() ? before : Path(current_folder));
}

void TForm1Test::convertUsesTheBoxesAsTyped_data() {
  QTest::addColumn<bool>("ticked");
  QTest::addColumn<QString>("target");  // below the test's folder
  QTest::newRow("same text, ticked: in place") << true << "source.img";
  QTest::newRow("same text, unticked: in place") << false << "source.img";
  QTest::newRow("target typed while ticked: a separate file") << true << "target.img";
}

void TForm1Test::convertUsesTheBoxesAsTyped() {
  QFETCH(bool, ticked);
  QFETCH(QString, target);
  TForm1& form = *form_;
  const QString source = Path(QStringLiteral("source.img"));
  WriteFile(source, kSourceBytes);
  if (!ticked) QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  form.Edit1->setText(source);
  form.Edit2->setText(Path(target));
  QList<int> positions;
  connect(form.ProgressBar1, &QProgressBar::valueChanged, this,
          [&positions](int value) { positions << value; });

  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QCOMPARE(ReadFile(Path(target)), kConvertedBytes);
  if (Path(target) != source) QCOMPARE(ReadFile(source), kSourceBytes);
  QCOMPARE(QDir(dir_->path()).entryList(QDir::Files).size(), Path(target) == source ? 1 : 2);
  // The bar went to the end of the file and is back at 1 once the run completed.
  QCOMPARE(positions, (QList<int>{100, 1}));
  QCOMPARE(form.ProgressBar1->value(), 1);
}

void TForm1Test::runMessagesLeaveTheWindowUsable_data() {
  // Paths are below the test's folder unless empty; the source is written beforehand.
  QTest::addColumn<QString>("source");
  QTest::addColumn<QString>("target");
  QTest::addColumn<bool>("type_source");  // typed while "=" is ticked, instead of set
  QTest::addColumn<QString>("text");      // "@" stands for the test's folder
  QTest::newRow("both boxes empty") << ""
                                    << "" << false << "file extension must be LAY, IMI or IMG";
  QTest::newRow("source missing") << "missing.img"
                                  << "missing.img" << false << "Can not open file @/missing.img";
  QTest::newRow("target in a missing folder")
      << "source.img"
      << "no/such/target.img" << false << "Can not open file @/no/such/target.img";
  QTest::newRow("source typed, target left empty") << "source.img"
                                                   << "" << true << "Can not open file ";
}

void TForm1Test::runMessagesLeaveTheWindowUsable() {
  QFETCH(QString, source);
  QFETCH(QString, target);
  QFETCH(bool, type_source);
  QFETCH(QString, text);
  TForm1& form = *form_;
  WriteFile(Path(QStringLiteral("source.img")), kSourceBytes);
  const QString source_path = source.isEmpty() ? QString() : Path(source);
  if (type_source) {
    QTest::keyClicks(form.Edit1, source_path);
  } else {
    form.Edit1->setText(source_path);
    form.Edit2->setText(target.isEmpty() ? QString() : Path(target));
  }
  text.replace(QLatin1Char('@'), dir_->path());
  // A run that ends with its message leaves the bar where it was.
  form.SetProgress(37);

  TBoxSeen first;
  TBoxSeen second;
  bool second_shown_over_first = false;
  bool form_enabled = false;
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    first = Look(box);
    form_enabled = form.isEnabled();
    // Convert again from the window while this box is open: another run shows its own box.
    WhenShown<QMessageBox>([&](QMessageBox* box2) {
      second = Look(box2);
      second_shown_over_first = box->isVisible();
      PressOk(box2);
    });
    ClickThroughWindow(form, form.Button1);
    PressOk(box);
  });
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QVERIFY(first.shown);
  QCOMPARE(first.title, QStringLiteral("Error"));
  QCOMPARE(first.text, text);
  QCOMPARE(first.icon, QMessageBox::NoIcon);
  QVERIFY(first.ok_only);
  QVERIFY(first.plain);
  QVERIFY(first.fits);
  QVERIFY(!first.owned);
  QVERIFY(!first.blocks_windows);
  QVERIFY(form_enabled);
  QVERIFY(second.shown);
  QVERIFY(second_shown_over_first);
  QCOMPARE(second.title, QStringLiteral("Error"));
  QCOMPARE(second.text, text);
  QCOMPARE(form.ProgressBar1->value(), 37);
  QCOMPARE(ReadFile(Path(QStringLiteral("source.img"))), kSourceBytes);
}

void TForm1Test::ioErrorReachesTheErrorReport() {
  TForm1& form = *form_;
  TFullDiskFileSystem fs;
  form.SetFileSystem(fs);
  const QString source = Path(QStringLiteral("source.img"));
  WriteFile(source, kSourceBytes);
  form.Edit1->setText(source);
  form.Edit2->setText(source);

  TBoxSeen report;
  int runs_while_open = -1;
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    report = Look(box);
    // The report blocks the window: a click on Convert starts nothing. (Were it to start a run,
    // that run would complete, with no second report to answer.)
    fs.full = false;
    const int runs = fs.runs;
    ClickThroughWindow(form, form.Button1);
    runs_while_open = fs.runs - runs;
    PressOk(box);
  });
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  QVERIFY(report.shown);
  // Titled after the program file, which here is the test's: its first letter is kept as it is.
  QCOMPARE(report.title, QStringLiteral("qt_main_test"));
  QCOMPARE(report.text, QStringLiteral("I/O error 28."));
  QCOMPARE(report.icon, QMessageBox::Critical);
  QVERIFY(report.ok_only);
  QVERIFY(report.plain);
  QVERIFY(report.fits);
  QVERIFY(report.blocks_windows);
  QCOMPARE(runs_while_open, 0);
  // The bar keeps the position the run had reached.
  QCOMPARE(form.ProgressBar1->value(), 100);

  // The window goes on as before.
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QCOMPARE(fs.runs, 2);
  QCOMPARE(ReadFile(source), kConvertedBytes);
  QCOMPARE(form.ProgressBar1->value(), 1);
}

void TForm1Test::setProgressShowsThePosition_data() {
  QTest::addColumn<int>("before");
  QTest::addColumn<int>("position");
  QTest::addColumn<int>("shown");
  QTest::newRow("within the range") << 1 << 50 << 50;
  QTest::newRow("the end") << 50 << 100 << 100;
  QTest::newRow("back to 1") << 100 << 1 << 1;
  QTest::newRow("0 shows empty, like 1") << 50 << 0 << 1;
}

void TForm1Test::setProgressShowsThePosition() {
  QFETCH(int, before);
  QFETCH(int, position);
  QFETCH(int, shown);
  TForm1& form = *form_;
  form.SetProgress(before);
  QCOMPARE(form.ProgressBar1->value(), before);
  form.SetProgress(position);
  QCOMPARE(form.ProgressBar1->value(), shown);
}

void TForm1Test::setProgressPaintsAtOnce() {
  TForm1& form = *form_;
  QTRY_VERIFY(!form.ProgressBar1->visibleRegion().isEmpty());
  QCoreApplication::processEvents();
  TPaintCounter paints;
  form.ProgressBar1->installEventFilter(&paints);
  // No event is handled during a run, so the bar has to be painted within the call.
  form.SetProgress(60);
  QVERIFY(paints.count > 0);
  form.ProgressBar1->removeEventFilter(&paints);
}

void TForm1Test::infoBox() {
  TForm1& form = *form_;
  TBoxSeen first;
  TBoxSeen second;
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    first = Look(box);
    // The window stays usable: "?" opens another box.
    WhenShown<QMessageBox>([&](QMessageBox* box2) {
      second = Look(box2);
      PressOk(box2);
    });
    ClickThroughWindow(form, form.SpeedButton3);
    PressOk(box);
  });
  QTest::mouseClick(form.SpeedButton3, Qt::LeftButton);

  QVERIFY(first.shown);
  QCOMPARE(first.title, QStringLiteral("Info"));
  const QStringList lines = first.text.split(QStringLiteral("\r\n"));
  QCOMPARE(lines.size(), 5);  // four lines, each ended by CR LF
  QCOMPARE(lines[0], QStringLiteral("Converts *.img, *.imi or *.lay files created with KVT1.10 and "
                                    "KVT2.00 to Magellan acceptable format"));
  QCOMPARE(lines[1], QString());
  QVERIFY(!lines[2].isEmpty());
  QVERIFY(!lines[3].isEmpty());
  QCOMPARE(lines[4], QString());
  QCOMPARE(first.icon, QMessageBox::NoIcon);
  QVERIFY(first.ok_only);
  QVERIFY(first.plain);
  QVERIFY(first.fits);
  QVERIFY(!first.owned);
  QVERIFY(!first.blocks_windows);
  QVERIFY(second.shown);
  QCOMPARE(second.title, QStringLiteral("Info"));
}

void TForm1Test::doubleClickOnConvertConvertsOnce() {
  TForm1& form = *form_;
  TFullDiskFileSystem fs;
  fs.full = false;
  form.SetFileSystem(fs);
  const QString source = Path(QStringLiteral("source.img"));
  WriteFile(source, kSourceBytes);
  form.Edit1->setText(source);
  form.Edit2->setText(source);
  const QPoint convert = form.Button1->mapTo(&form, form.Button1->rect().center());

  // Press, release, press, release through the window system: Qt makes the second press a
  // double-click. The run is over before the second press arrives.
  QTest::mouseDClick(form.windowHandle(), Qt::LeftButton, {}, convert);
  QTest::qWait(50);
  QCOMPARE(fs.runs, 1);
  QCOMPARE(ReadFile(source), kConvertedBytes);

  // A click of its own, later, converts again.
  QTest::mouseClick(form.windowHandle(), Qt::LeftButton, {}, convert);
  QCOMPARE(fs.runs, 2);
}

// A file system whose source opens find the window busy, and leave input for it: a click on
// Convert and a Space key, queued as the window system queues them while nothing reads them.
class TInputDuringRun : public kvt::TFileSystemWrapper {
 public:
  explicit TInputDuringRun(TForm1& form)
      : TFileSystemWrapper(kvt::DefaultFileSystem()), form_(form) {}
  kvt::TOpenResult OpenExisting(const std::string& path) override {
    // A run also looks for a journal left beside the file: that is no run of its own.
    if (path.ends_with(kvt::JournalPath(""))) return target().OpenExisting(path);
    ++runs;
    const QCursor* cursor = QApplication::overrideCursor();
    busy_cursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    const QPointF center = form_.Button1->rect().center();
    const QPointF global = form_.Button1->mapToGlobal(center);
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QCoreApplication::postEvent(
          form_.Button1,
          new QMouseEvent(type, center, global, Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier));
    }
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QCoreApplication::postEvent(
          form_.Button1, new QKeyEvent(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" ")));
    }
    return target().OpenExisting(path);
  }
  int runs = 0;
  bool busy_cursor = false;

 private:
  TForm1& form_;
};

void TForm1Test::inputDuringARunIsDropped() {
  TForm1& form = *form_;
  TInputDuringRun fs(form);
  form.SetFileSystem(fs);
  const QString source = Path(QStringLiteral("source.img"));
  WriteFile(source, kSourceBytes);
  form.Edit1->setText(source);
  form.Edit2->setText(source);
  form.Button1->setFocus();

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QTest::qWait(50);
  QCOMPARE(fs.runs, 1);
  QVERIFY(fs.busy_cursor);
  QCOMPARE(QApplication::overrideCursor(), nullptr);
  QCOMPARE(ReadFile(source), kConvertedBytes);

  // The same for a run that ends with a message: the input is gone before its box opens.
  form.Edit1->setText(Path(QStringLiteral("missing.img")));
  bool box_shown = false;
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    box_shown = true;
    PressOk(box);
  });
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  QTest::qWait(50);
  QVERIFY(box_shown);
  QCOMPARE(fs.runs, 2);
  QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void TForm1Test::droppedFileActsAsPicked_data() {
  QTest::addColumn<bool>("ticked");
  QTest::newRow("= ticked") << true;
  QTest::newRow("= unticked") << false;
}

void TForm1Test::droppedFileActsAsPicked() {
  QFETCH(bool, ticked);
  TForm1& form = *form_;
  if (!ticked) QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  form.Edit2->setText(QStringLiteral("target.img"));
  const QString file = Path(QStringLiteral("dropped.img"));
  WriteFile(file, kSourceBytes);

  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(file)});
  QDragEnterEvent enter(QPoint(60, 100), Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(&form, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(QPointF(60, 100), Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(&form, &drop);

  QCOMPARE(form.Edit1->text(), QDir::toNativeSeparators(file));
  QCOMPARE(form.Edit2->text(), ticked ? form.Edit1->text() : QStringLiteral("target.img"));
  QCOMPARE(form.SpeedButton2->isEnabled(), !ticked);
  QCOMPARE(QDir::currentPath(), QFileInfo(file).absolutePath());

  // What is not one local file is refused.
  QMimeData remote;
  remote.setUrls({QUrl(QStringLiteral("https://example.org/a.img"))});
  QDragEnterEvent refused(QPoint(60, 100), Qt::CopyAction, &remote, Qt::LeftButton, {});
  QApplication::sendEvent(&form, &refused);
  QVERIFY(!refused.isAccepted());
}

// Drags `data` from another program over the window to `at`, a point of the window, and drops it
// there, as the window system delivers it: an enter and a move, then the drop when the window
// took the drag, else a leave. Returns whether the drop was taken.
bool DragAndDrop(TForm1& form, const QPoint& at, const QMimeData& data) {
  QWindow* window = form.windowHandle();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(window, &enter);
  QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, {});
  // A move comes taken when the enter was.
  move.setAccepted(enter.isAccepted() && enter.dropAction() != Qt::IgnoreAction);
  if (move.isAccepted()) move.setDropAction(enter.dropAction());
  QApplication::sendEvent(window, &move);
  if (!move.isAccepted()) {
    QDragLeaveEvent leave;
    QApplication::sendEvent(window, &leave);
    return false;
  }
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(window, &drop);
  return drop.isAccepted();
}

// Sees whether a message box shows while installed, and closes it so that nothing waits on it.
class TBoxWatch : public QObject {
 public:
  TBoxWatch() { QApplication::instance()->installEventFilter(this); }
  ~TBoxWatch() override { QApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (auto* box = qobject_cast<QMessageBox*>(watched); box && event->type() == QEvent::Show) {
      shown = true;
      QMetaObject::invokeMethod(box, &QDialog::reject, Qt::QueuedConnection);
    }
    return false;
  }
  bool shown = false;
};

void TForm1Test::dropsOnTheWindowAndItsBoxes_data() {
  QTest::addColumn<QString>("place");  // "window", "From" or "To"
  QTest::addColumn<QString>("what");   // what is dragged; see below
  QTest::addColumn<bool>("ticked");
  QTest::addColumn<bool>("taken");
  const char* places[] = {"window", "From", "To"};
  struct {
    const char* what;
    bool taken;
  } drags[] = {
      {"one file", true},
      {"one file, its URL as text too", true},  // as many file managers drag
      {"one file, its path as text too", true},
      {"two files", false},
      {"a file elsewhere", false},  // an https URL
      {"a path as text alone", false},
  };
  for (const char* place : places) {
    for (const auto& drag : drags) {
      QTest::addRow("%s on %s", drag.what, place) << place << drag.what << true << drag.taken;
    }
    QTest::addRow("one file on %s, = unticked", place) << place << "one file" << false << true;
  }
}

void TForm1Test::dropsOnTheWindowAndItsBoxes() {
  QFETCH(QString, place);
  QFETCH(QString, what);
  QFETCH(bool, ticked);
  QFETCH(bool, taken);
  TForm1& form = *form_;
  if (!ticked) QTest::mouseClick(form.CheckBox1, Qt::LeftButton);
  const QString file = Path(QStringLiteral("dropped.img"));
  const QString other = Path(QStringLiteral("other.img"));
  WriteFile(file, kSourceBytes);
  WriteFile(other, kSourceBytes);
  // The boxes hold a path already: a drop must replace it, not add to it.
  form.Edit1->setText(other);
  form.Edit2->setText(QStringLiteral("target.img"));
  const QString folder_before = QDir::currentPath();

  QMimeData data;
  const QUrl url = QUrl::fromLocalFile(file);
  if (what.startsWith(QStringLiteral("one file"))) data.setUrls({url});
  if (what.contains(QStringLiteral("URL as text"))) data.setText(url.toString());
  if (what.contains(QStringLiteral("path as text"))) data.setText(file);
  if (what == QStringLiteral("two files")) data.setUrls({url, QUrl::fromLocalFile(other)});
  if (what == QStringLiteral("a file elsewhere")) {
    data.setUrls({QUrl(QStringLiteral("https://example.org/dropped.img"))});
  }
  const QPoint at = place == QStringLiteral("From") ? form.Edit1->geometry().center()
                    : place == QStringLiteral("To") ? form.Edit2->geometry().center()
                                                    : QPoint(60, 100);  // beside Convert
  QVERIFY(form.childAt(at) == (place == QStringLiteral("From") ? form.Edit1
                               : place == QStringLiteral("To") ? form.Edit2
                                                               : nullptr));

  TBoxWatch boxes;
  QCOMPARE(DragAndDrop(form, at, data), taken);
  QTest::qWait(20);
  QVERIFY(!boxes.shown);
  if (taken) {
    QCOMPARE(form.Edit1->text(), QDir::toNativeSeparators(file));
    QCOMPARE(form.Edit2->text(), ticked ? form.Edit1->text() : QStringLiteral("target.img"));
    QCOMPARE(QDir::currentPath(), QFileInfo(file).absolutePath());
  } else {
    QCOMPARE(form.Edit1->text(), other);
    QCOMPARE(form.Edit2->text(), QStringLiteral("target.img"));
    QCOMPARE(QDir::currentPath(), folder_before);
  }
  QCOMPARE(form.SpeedButton2->isEnabled(), !ticked);
}

// A path of `length` characters below `folder` without a blank: folders of 20 characters, then
// a file whose name of 200 characters is too long for any line and must be broken inside.
QString LongPath(const QString& folder, int length) {
  QString path = folder;
  while (path.size() + 20 + 200 < length) path += QStringLiteral("/abcdefghij012345678");
  path += QLatin1Char('/');
  path += QString(length - path.size() - 4, QLatin1Char('n')) + QStringLiteral(".img");
  return path;
}

void TForm1Test::boxesShowPathsAsTheyAre_data() {
  QTest::addColumn<QString>("name");  // below the test's folder, missing; empty: 400 characters
  QTest::addColumn<bool>("report");   // the general error report, rather than a run's message
  const QString names[] = {QStringLiteral("a<b>c</b>.img"), QStringLiteral("x & y.img"),
                           QStringLiteral("données.img"), QStringLiteral("<i>&amp;</i>.img"),
                           QString()};
  for (bool report : {false, true}) {
    for (const QString& name : names) {
      QTest::addRow("%s: %s", report ? "report" : "message",
                    name.isEmpty() ? "400 characters" : qPrintable(name))
          << name << report;
    }
  }
}

void TForm1Test::boxesShowPathsAsTheyAre() {
  QFETCH(QString, name);
  QFETCH(bool, report);
  TForm1& form = *form_;
  const QString path = name.isEmpty() ? LongPath(dir_->path(), 400) : Path(name);
  QCOMPARE(path.size(), name.isEmpty() ? 400 : path.size());

  TBoxSeen seen;
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    seen = Look(box);
    PressOk(box);
  });
  QString expected;
  if (report) {
    // Whatever an error's description holds is shown as it is, with its full stop.
    expected = path + QLatin1Char('.');
    ShowErrorReport(std::runtime_error(QFile::encodeName(path).toStdString()));
  } else {
    expected = QStringLiteral("Can not open file ") + path;
    form.Edit1->setText(path);
    form.Edit2->setText(path);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
  }

  QVERIFY(seen.shown);
  QCOMPARE(seen.text, expected);
  QCOMPARE(seen.shown_text, expected);
  QVERIFY(seen.plain);
  QVERIFY(seen.fits);
}

// What a box's text looked like when it was painted: the label that shows it, its size and font
// then, and the box's and the screen's places.
struct TPaintedText {
  bool painted = false;
  QString text;
  QFont font;
  QSize label;
  QRect label_in_box;
  QRect box;   // the box's frame
  QRect work;  // the screen's available area
};

// Takes what a box's text looked like at its first paint.
class TTextPaintWatch : public QObject {
 public:
  TTextPaintWatch(QMessageBox* box, TPaintedText* seen) : box_(box), seen_(seen) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* label = qobject_cast<QLabel*>(watched);
    if (label != nullptr && event->type() == QEvent::Paint && !seen_->painted) {
      seen_->painted = true;
      seen_->text = box_->text();
      seen_->font = label->font();
      seen_->label = label->size();
      seen_->label_in_box = QRect(label->mapTo(box_, QPoint(0, 0)), label->size());
      seen_->box = box_->frameGeometry();
      seen_->work = box_->screen()->availableGeometry();
    }
    return false;
  }

 private:
  QMessageBox* box_;
  TPaintedText* seen_;
};

void TForm1Test::boxTextsFitLineForLine_data() {
  QTest::addColumn<QString>("source");  // typed into both boxes; "@" is the test's folder
  QTest::addColumn<bool>("info");       // the Info box instead of a run's message
  QTest::addRow("file extension must be ...") << "" << false;
  QTest::addRow("Can not open file, short path") << "/tmp/missing.img" << false;
  QTest::addRow("Can not open file, no path") << "@/source.img" << false;
  QTest::addRow("Can not open file, path with blanks")
      << "@/a folder with blanks/and a file name.img" << false;
  QTest::addRow("Can not open file, long path") << "@long" << false;
  QTest::addRow("Info") << "" << true;
}

// Each message box is laid out line by line afresh, at the width and with the font that it was
// painted with, by two of Qt's measures: every line and every pixel of ink must lie inside the
// label, the label inside the box, the box on the screen, and the lines together hold the text.
// Run at every scale factor (see CMakeLists.txt).
void TForm1Test::boxTextsFitLineForLine() {
  QFETCH(QString, source);
  QFETCH(bool, info);
  TForm1& form = *form_;
  WriteFile(Path(QStringLiteral("source.img")), kSourceBytes);
  QString path = source == QStringLiteral("@long") ? LongPath(dir_->path(), 400) : source;
  path.replace(QLatin1Char('@'), dir_->path());
  if (source == QStringLiteral("@/source.img")) {
    // The source typed, the target left empty: "Can not open file " and nothing after it.
    form.Edit1->setText(path);
    form.Edit2->clear();
    QVERIFY(QDir(dir_->path()).exists(QStringLiteral("source.img")));
  } else {
    form.Edit1->setText(path);
    form.Edit2->setText(path);
  }

  TPaintedText seen;
  std::unique_ptr<TTextPaintWatch> watch;
  WhenShown<QMessageBox>([&](QMessageBox* box) {
    watch = std::make_unique<TTextPaintWatch>(box, &seen);
    for (QLabel* label : ShownTexts(box)) label->installEventFilter(watch.get());
    for (QLabel* label : ShownTexts(box)) label->update();
    QTRY_VERIFY(seen.painted);
    PressOk(box);
  });
  QTest::mouseClick(info ? static_cast<QWidget*>(form.SpeedButton3) : form.Button1, Qt::LeftButton);
  QVERIFY(seen.painted);
  const qreal ratio = form.devicePixelRatio();
  const QString where = QStringLiteral("at scale %1, label %2x%3")
                            .arg(ratio)
                            .arg(seen.label.width())
                            .arg(seen.label.height());

  QVERIFY2(seen.work.contains(seen.box), qPrintable(where));
  QVERIFY2(QRect(QPoint(0, 0), seen.box.size()).contains(seen.label_in_box), qPrintable(where));
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  const QFontMetricsF metrics(seen.font);
  qreal top = 0;
  QString shown;
  for (QString paragraph : seen.text.split(QLatin1Char('\n'))) {
    if (paragraph.endsWith(QLatin1Char('\r'))) paragraph.chop(1);
    QTextLayout layout(paragraph, seen.font, &form);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(seen.label.width());
      line.setPosition(QPointF(0, top));
      top += line.height();
      const QString text = paragraph.mid(line.textStart(), line.textLength());
      shown += text;
      const QString trimmed = QString(text).remove(QRegularExpression(QStringLiteral("\\s+$")));
      const QString what = where + QStringLiteral(": line \"%1\"").arg(text);
      QVERIFY2(line.naturalTextWidth() <= seen.label.width(), qPrintable(what));
      QVERIFY2(metrics.boundingRect(trimmed).right() <= seen.label.width(), qPrintable(what));
      QVERIFY2(top <= seen.label.height(), qPrintable(what));
    }
    layout.endLayout();
  }
  QString expected = seen.text;
  expected.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
  QCOMPARE(shown, expected);
}

// The screen's pixels in `frame` (in the screen's coordinates).
QImage ScreenPixels(QScreen* screen, const QRect& frame) {
  const QRect on_screen = frame.translated(-screen->geometry().topLeft());
  return screen->grabWindow(0, on_screen.x(), on_screen.y(), on_screen.width(), on_screen.height())
      .toImage();
}

bool AllOneColour(const QImage& image) {
  if (image.isNull()) return true;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != image.pixel(0, 0)) return false;
    }
  }
  return true;
}

void TForm1Test::boxOpenedOverABoxIsPainted() {
  TForm1& form = *form_;
  form.Edit1->setText(QStringLiteral("x.txt"));
  QRect first_frame;
  QRect second_frame;
  QImage second_pixels;
  QString second_text;
  WhenShown<QMessageBox>([&](QMessageBox* first) {
    QVERIFY(QTest::qWaitForWindowExposed(first));
    first_frame = first->frameGeometry();
    // Convert while the Info box is open: the run's message opens over it.
    WhenShown<QMessageBox>([&](QMessageBox* second) {
      QVERIFY(QTest::qWaitForWindowExposed(second));
      QTest::qWait(100);
      second_frame = second->frameGeometry();
      second_text = second->text();
      second_pixels = ScreenPixels(second->screen(), second_frame);
      PressOk(second);
    });
    ClickThroughWindow(form, form.Button1);
    PressOk(first);
  });
  QTest::mouseClick(form.SpeedButton3, Qt::LeftButton);

  QCOMPARE(second_text, QStringLiteral("file extension must be LAY, IMI or IMG"));
  QVERIFY(!first_frame.isEmpty());
  QVERIFY2(!first_frame.intersects(second_frame),
           qPrintable(QStringLiteral("%1,%2 %3x%4 over %5,%6 %7x%8")
                          .arg(second_frame.x())
                          .arg(second_frame.y())
                          .arg(second_frame.width())
                          .arg(second_frame.height())
                          .arg(first_frame.x())
                          .arg(first_frame.y())
                          .arg(first_frame.width())
                          .arg(first_frame.height())));
  QVERIFY(form.screen()->availableGeometry().contains(second_frame));
  QVERIFY(!second_pixels.isNull());
  QVERIFY(!AllOneColour(second_pixels));
}

void TForm1Test::controlsHaveAccessibleNames() {
  TForm1& form = *form_;
  struct {
    QWidget* control;
    QAccessible::Role role;
    const char* name;
    QWidget* label;  // the label that names it, if any
    QRect place;     // the design's place in the window
  } controls[] = {
      {form.Edit1, QAccessible::EditableText, "From", form.Label1, {8, 24, 110, 21}},
      {form.SpeedButton1,
       QAccessible::Button,
       "Choose the source file",
       nullptr,
       {120, 24, 23, 22}},
      {form.CheckBox1, QAccessible::CheckBox, "Target is the source", nullptr, {152, 24, 33, 17}},
      {form.Edit2, QAccessible::EditableText, "To", form.Label2, {184, 24, 110, 21}},
      {form.SpeedButton2,
       QAccessible::Button,
       "Choose the target file",
       nullptr,
       {296, 24, 23, 22}},
      {form.ProgressBar1, QAccessible::ProgressBar, "Progress", nullptr, {8, 56, 313, 17}},
      {form.Button1, QAccessible::Button, "Convert", nullptr, {128, 80, 75, 25}},
      {form.SpeedButton3, QAccessible::Button, "Info", nullptr, {296, 80, 25, 25}},
  };
  const QPoint client = form.mapToGlobal(QPoint(0, 0));
  for (const auto& c : controls) {
    const QString name = c.control->objectName();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(c.control);
    QVERIFY2(accessible != nullptr, qPrintable(name));
    QCOMPARE(accessible->role(), c.role);
    QCOMPARE(accessible->text(QAccessible::Name), QString::fromLatin1(c.name));
    // Where a screen reader is told the control is: at the design's place in the window as
    // shown, within it (a check box reports the part that takes clicks).
    const QRect place = c.place.translated(client);
    QCOMPARE(accessible->rect().topLeft(), place.topLeft());
    QVERIFY2(place.contains(accessible->rect()), qPrintable(name));
    QVERIFY2(accessible->rect().width() >= place.width() - 1, qPrintable(name));
    QList<QAccessibleInterface*> labels;
    for (const auto& relation : accessible->relations(QAccessible::Label)) {
      labels << relation.first;
    }
    if (c.label != nullptr) {
      QCOMPARE(labels.size(), 1);
      QCOMPARE(labels.first()->object(), c.label);
    } else {
      QVERIFY2(labels.isEmpty(), qPrintable(name));
    }
  }
  // What the window shows is what the design shows.
  QCOMPARE(form.SpeedButton1->text(), QStringLiteral("......"));
  QCOMPARE(form.CheckBox1->text(), QStringLiteral("="));
  QCOMPARE(form.SpeedButton3->text(), QStringLiteral("?"));
  QCOMPARE(form.Label1->text(), QStringLiteral("From"));
}

void TForm1Test::enterAndSpacePressTheFocusedConvert_data() {
  QTest::addColumn<QString>("focus");  // "Convert" or "From"
  QTest::addColumn<int>("key");
  QTest::addColumn<bool>("pressed");
  QTest::newRow("Enter on Convert") << "Convert" << int(Qt::Key_Return) << true;
  QTest::newRow("keypad Enter on Convert") << "Convert" << int(Qt::Key_Enter) << true;
  QTest::newRow("Space on Convert") << "Convert" << int(Qt::Key_Space) << true;
  QTest::newRow("Enter in the source box: nothing") << "From" << int(Qt::Key_Return) << false;
}

void TForm1Test::enterAndSpacePressTheFocusedConvert() {
  QFETCH(QString, focus);
  QFETCH(int, key);
  QFETCH(bool, pressed);
  TForm1& form = *form_;
  form.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&form));
  QWidget* focused = focus == QStringLiteral("Convert") ? static_cast<QWidget*>(form.Button1)
                                                        : static_cast<QWidget*>(form.Edit1);
  focused->setFocus();
  QCOMPARE(QApplication::focusWidget(), focused);

  // Both boxes empty: a press of Convert shows the run's message.
  TBoxWatch boxes;
  const auto keypad = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
  QTest::keyClick(form.windowHandle(), static_cast<Qt::Key>(key), keypad);
  QTest::qWait(50);
  QCOMPARE(boxes.shown, pressed);
}

void TForm1Test::windowIsWholeOnTheScreen() {
  TForm1& form = *form_;
  QScreen* screen = form.screen();
  const qreal ratio = screen->devicePixelRatio();
  const QRect work = screen->availableGeometry();
  const QRect frame = form.frameGeometry();
  QVERIFY2(work.contains(frame), qPrintable(QStringLiteral("scale %1").arg(ratio)));
  // In the screen's pixels the frame's corner is the design's, unless the window would then reach
  // past the screen's right edge: it then ends at that edge.
  const QPointF corner = QPointF(frame.topLeft() - screen->geometry().topLeft()) * ratio;
  const qreal right_in_pixels = (work.right() + 1) * ratio;
  const bool fits = 370 + frame.width() * ratio <= right_in_pixels;
  const qreal expected_x = fits ? 370 : right_in_pixels - frame.width() * ratio;
  QVERIFY2(std::abs(corner.x() - expected_x) <= ratio,
           qPrintable(QStringLiteral("scale %1: x %2, expected %3")
                          .arg(ratio)
                          .arg(corner.x())
                          .arg(expected_x)));
  QVERIFY2(std::abs(corner.y() - 135) <= ratio, qPrintable(QStringLiteral("scale %1").arg(ratio)));
}

void TForm1Test::fileDialogKeepsNoSettings() {
  // Qt's settings as another Qt program's file dialog left them: a folder in its history, and
  // that folder visited last.
  QTemporaryDir settings_dir;
  QVERIFY(settings_dir.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
  const QString visited = Path(QStringLiteral("visited"));
  QVERIFY(QDir().mkdir(visited));
  {
    QSettings qt(QSettings::UserScope, QStringLiteral("QtProject"));
    qt.beginGroup(QStringLiteral("FileDialog"));
    qt.setValue(QStringLiteral("history"), QStringList{QUrl::fromLocalFile(visited).toString()});
    qt.setValue(QStringLiteral("lastVisited"), QUrl::fromLocalFile(visited).toString());
  }
  const QString conf = settings_dir.filePath(QStringLiteral("QtProject.conf"));
  const QByteArray before = ReadFile(conf);
  QVERIFY(before.contains("visited"));

  // A start of the program: the dialog neither shows those settings nor keeps what was picked.
  auto form = std::make_unique<TForm1>();
  form->show();
  const QString picked = Path(QStringLiteral("picked.img"));
  TDialogSeen seen;
  AnswerNextDialog({picked, true, 0}, &seen);
  QTest::mouseClick(form->SpeedButton1, Qt::LeftButton);
  QVERIFY(seen.shown);
  QVERIFY2(!seen.history.contains(visited), qPrintable(seen.history.join(QLatin1Char(' '))));
  QVERIFY(seen.directory != visited);
  QCOMPARE(form->Edit1->text(), picked);
  form.reset();

  QCOMPARE(ReadFile(conf), before);
  QCOMPARE(
      QDir(settings_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
      QStringList{QStringLiteral("QtProject.conf")});
}

void TForm1Test::dialogTakesATypedName_data() {
  QTest::addColumn<QString>("typed");   // "@" stands for the folder the dialog shows
  QTest::addColumn<QString>("chosen");  // below that folder
  QTest::newRow("bare name") << "old.img"
                             << "old.img";
  QTest::newRow("full path of a file in the folder shown") << "@/old.img"
                                                           << "old.img";
  QTest::newRow("full path of a new file in the folder shown") << "@/new.img"
                                                               << "new.img";
  QTest::newRow("full path of a file in another folder") << "@/sub/other.img"
                                                         << "sub/other.img";
}

void TForm1Test::dialogTakesATypedName() {
  QFETCH(QString, typed);
  QFETCH(QString, chosen);
  WriteFile(Path(QStringLiteral("old.img")), kSourceBytes);
  QVERIFY(QDir(dir_->path()).mkdir(QStringLiteral("sub")));
  WriteFile(Path(QStringLiteral("sub/other.img")), kSourceBytes);
  TForm1& form = *form_;
  form.OpenDialog1->setDirectory(dir_->path());
  typed.replace(QLatin1Char('@'), dir_->path());

  bool shown = false;
  bool open_enabled = false;
  bool closed = false;
  WhenShown<QFileDialog>([&](QFileDialog* dialog) {
    shown = true;
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QVERIFY(name != nullptr && buttons != nullptr);
    // Typed key by key through the window, as a user types, so that the completer and the list
    // see every key, and confirmed with Enter: once the dialog is on the screen and its name box
    // has the focus, or the first keys go nowhere (a slow build shows it).
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    name->setFocus();
    QTRY_VERIFY(name->hasFocus() && QGuiApplication::focusWindow() == dialog->windowHandle());
    for (QChar c : typed) {
      QTest::keyClick(QGuiApplication::focusWindow(), c.toLatin1());
      QTest::qWait(10);
    }
    open_enabled = buttons->button(QDialogButtonBox::Open)->isEnabled();
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Return);
    QTest::qWait(10);
    closed = !dialog->isVisible();
    if (!closed) dialog->reject();
    dialog->setProperty(kAnswered, false);
  });
  QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
  QVERIFY(shown);
  QVERIFY(open_enabled);
  QVERIFY(closed);
  QCOMPARE(form.Edit1->text(), Path(chosen));
}

// Runs the application's event loop as the program does, ending it with 1 when nothing else
// ends it within a few seconds.
int RunApplication() {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  watchdog.start(5000);
  return QApplication::exec();
}

void TForm1Test::closingTheWindowEndsTheProgram() {
  TForm1& form = *form_;
  QTimer::singleShot(0, &form, &QWidget::close);
  QCOMPARE(RunApplication(), 0);
}

void TForm1Test::closingTheWindowEndsTheProgramWithABoxOpen() {
  TForm1& form = *form_;
  bool box_shown = false;
  WhenShown<QMessageBox>([&](QMessageBox*) {
    box_shown = true;
    form.close();
  });
  QTimer::singleShot(0, form.Button1, &QPushButton::click);
  QCOMPARE(RunApplication(), 0);
  QVERIFY(box_shown);
}

QTEST_MAIN(TForm1Test)
#include "main_test.moc"
