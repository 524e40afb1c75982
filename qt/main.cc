// SPDX-License-Identifier: MIT
#include "main.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTextLayout>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <vector>

#include "form_design.h"
#include "screen_place.h"

TForm1* Form1 = nullptr;

namespace {

namespace ui = kvt::ui;

// Creates a control of type T on `parent`, named and placed as the design says. Places are in
// device-independent pixels: on a scaled screen Qt scales them, and the window's font given in
// pixels, by the same factor, so the layout keeps its proportions.
template <typename T>
T* PlaceControl(QWidget* parent, const ui::TControlPlace& place) {
  auto* control = new T(parent);
  control->setObjectName(QString::fromLatin1(place.name));
  control->setGeometry(place.left, place.top, place.width, place.height);
  return control;
}

// Labels size themselves to their text, as the design's labels do: with a font other than
// "MS Sans Serif" a text may need more than the width the design gives it.
QLabel* PlaceLabel(QWidget* parent, const ui::TControlPlace& place, const char* text) {
  auto* label = PlaceControl<QLabel>(parent, place);
  label->setText(QString::fromLatin1(text));
  label->resize(std::max(place.width, label->sizeHint().width()), place.height);
  return label;
}

QToolButton* PlaceSpeedButton(QWidget* parent, const ui::TControlPlace& place, const char* text) {
  auto* button = PlaceControl<QToolButton>(parent, place);
  button->setText(QString::fromLatin1(text));
  // Speed buttons are clicked with the mouse only; the keyboard never stops on them.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// "MS Sans Serif" where it is installed, otherwise the system's plain sans-serif; either at a
// height of 11 pixels, which is 8 points at 96 pixels per inch.
QFont WindowFont() {
  const QString family = QString::fromLatin1(ui::kFontName);
  QFont font(QFontDatabase::hasFamily(family) ? family : QStringLiteral("sans-serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(ui::kFontPixelHeight);
  return font;
}

// Plain text in lines as wide as the label, broken between words where it can and inside a word
// where it must: a path holds no blanks, and its every character must still be seen. A line feed
// ends a line, a CR LF as one. QLabel's own word wrap breaks only between words.
class TWrappedText : public QLabel {
 public:
  TWrappedText(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    for (QString line : text.split(QLatin1Char('\n'))) {
      if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
      lines_ << line;
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return LayOut(width, nullptr); }

  // As wide as the longest line, up to a width that is easy to read and leaves the box on the
  // screen; longer lines wrap. A line's natural width leaves out what its last glyph reaches past
  // its advance, and at a fractional scale its width is no whole pixel: laid out at that width
  // rounded up, the line may still break. The width grows until the lines that fit stay whole.
  QSize sizeHint() const override {
    const int natural = LayOut(QWIDGETSIZE_MAX, nullptr, true);
    int limit = fontMetrics().averageCharWidth() * kColumns;
    if (const QScreen* shown_on = screen()) {
      limit = std::min(limit, shown_on->availableGeometry().width() / 2);
    }
    int width = std::max(1, std::min(natural, limit));
    const int whole = LayOut(QWIDGETSIZE_MAX, nullptr);
    const int slack =
        static_cast<int>(std::ceil(-std::min<qreal>(0, QFontMetricsF(font()).minRightBearing()))) +
        2;
    for (int wider = width; wider <= std::min(natural + slack, limit); ++wider) {
      if (LayOut(wider, nullptr) == whole) {
        width = wider;
        break;
      }
    }
    return QSize(width, heightForWidth(width));
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Text is measured with the font as the screen renders it: when either changes, the label's
  // sizes are asked for again, and the box is laid out anew.
  bool event(QEvent* event) override {
    switch (event->type()) {
      case QEvent::FontChange:
      case QEvent::ScreenChangeInternal:
      case QEvent::StyleChange:
        updateGeometry();
        break;
      default:
        break;
    }
    return QLabel::event(event);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    std::vector<std::unique_ptr<QTextLayout>> layouts;
    LayOut(width(), &layouts);
    for (const auto& layout : layouts) layout->draw(&painter, QPointF(0, 0));
  }

 private:
  static constexpr int kColumns = 64;

  // Lays the lines out at most `width` wide, one under the other; returns their height, or with
  // `widest` set the width of the widest line.
  int LayOut(int width, std::vector<std::unique_ptr<QTextLayout>>* layouts,
             bool widest = false) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    qreal top = 0;
    qreal widest_line = 0;
    for (const QString& line : lines_) {
      auto layout = std::make_unique<QTextLayout>(line, font(), const_cast<TWrappedText*>(this));
      layout->setTextOption(option);
      layout->beginLayout();
      for (QTextLine part = layout->createLine(); part.isValid(); part = layout->createLine()) {
        part.setLineWidth(width);
        part.setPosition(QPointF(0, top));
        top += part.height();
        widest_line = std::max(widest_line, part.naturalTextWidth());
      }
      layout->endLayout();
      if (layouts != nullptr) layouts->push_back(std::move(layout));
    }
    return static_cast<int>(std::ceil(widest ? widest_line : top));
  }

  QStringList lines_;
};

// A message box that shows its text exactly as given: as plain text, never guessed to be rich
// text, and wrapped to a width that fits the screen, inside a word where a word is longer than a
// line. The label that QMessageBox lays out itself breaks lines only between words, so a long
// path would make the box wider than the screen and be cut off; it is replaced in the box's
// layout by a TWrappedText of the same text. text() stays the message, and the standard button,
// the icon and the keys work as in any QMessageBox.
class TMessageBox : public QMessageBox {
 public:
  TMessageBox(Icon icon, const QString& caption, const QString& text)
      : QMessageBox(icon, caption, QString(), QMessageBox::Ok) {
    setTextFormat(Qt::PlainText);
    setText(text);
    wrapped_ = new TWrappedText(text, this);
    wrapped_->setObjectName(QStringLiteral("kvt_msgbox_text"));
    wrapped_->hide();
    UseWrappedText();
  }

  ~TMessageBox() override { open_boxes_.removeAll(this); }

 protected:
  void changeEvent(QEvent* event) override {
    QMessageBox::changeEvent(event);
    // A change of style builds the box's layout anew, with its own label.
    UseWrappedText();
  }

  // QMessageBox gives the box its size and its place, centred on the screen, here, before the
  // box is mapped: it is moved before anything of it shows.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (!event->spontaneous()) PlaceApart();
    if (!open_boxes_.contains(this)) open_boxes_.append(this);
  }
  void hideEvent(QHideEvent* event) override {
    open_boxes_.removeAll(this);
    QMessageBox::hideEvent(event);
  }

  // QMessageBox fixes its size when it shows. Should the text need more height after that (its
  // font or its screen changed), the box grows to the height its layout needs at its width.
  bool event(QEvent* event) override {
    const bool done = QMessageBox::event(event);
    if (event->type() == QEvent::LayoutRequest && isVisible() && layout() != nullptr &&
        layout()->hasHeightForWidth()) {
      const int needed = layout()->totalHeightForWidth(width());
      if (needed > height()) setFixedHeight(needed);
    }
    return done;
  }

 private:
  // A box opened while another is open would come out right over it, centred like it, and
  // stay unpainted there: it goes where it covers none of the open boxes instead.
  void PlaceApart() {
    if (open_boxes_.isEmpty()) return;
    QRect frame = frameGeometry();
    // This box has no frame yet; it will have one like those of the open boxes.
    const TMessageBox* other = open_boxes_.first();
    const QMargins margins(other->geometry().left() - other->frameGeometry().left(),
                           other->geometry().top() - other->frameGeometry().top(),
                           other->frameGeometry().right() - other->geometry().right(),
                           other->frameGeometry().bottom() - other->geometry().bottom());
    if (frame == geometry()) frame = frame.marginsAdded(margins);
    std::vector<ui::TScreenRect> open;
    for (const TMessageBox* box : open_boxes_) {
      const QRect r = box->frameGeometry();
      open.push_back({r.x(), r.y(), r.width(), r.height()});
    }
    const QRect work = screen()->availableGeometry();
    const ui::TScreenPoint place =
        ui::BoxPlace({frame.x(), frame.y(), frame.width(), frame.height()}, open,
                     {work.x(), work.y(), work.width(), work.height()});
    move(place.x, place.y);
  }

  static inline QList<TMessageBox*> open_boxes_;

  void UseWrappedText() {
    // The label's object name has been the same since Qt 4. Should it not be found, Qt's own
    // label shows the text, plain still, though a long path may be cut off.
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* grid = qobject_cast<QGridLayout*>(layout());
    if (label == nullptr || grid == nullptr || grid->indexOf(label) < 0) return;
    delete grid->replaceWidget(label, wrapped_);
    label->hide();
    wrapped_->show();
  }

  TWrappedText* wrapped_;
};

// A box with one OK button and no icon and no owner, shown without blocking any window; returns
// when it is dismissed. Several may be open at once, each waiting in its own nested event loop.
void ShowMessageBox(const QString& text, const QString& caption) {
  TMessageBox box(QMessageBox::NoIcon, caption, text);
  box.setWindowModality(Qt::NonModal);
  // An open box must not keep the program alive once the main window is closed: quitting ends
  // this nested loop too.
  box.setAttribute(Qt::WA_QuitOnClose, false);
  QEventLoop loop;
  QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  box.show();
  loop.exec();
}

// Sends every QSettings of the program, Qt's own included, to a place that holds none: a folder
// under /dev/null, which is no folder, so that they read as empty and every write fails quietly,
// for root too. The program itself has no settings.
void KeepNoSettings() {
  const QString nowhere = QStringLiteral("/dev/null");
  for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat}) {
    for (QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
      QSettings::setPath(format, scope, nowhere);
    }
  }
}

// Throws away the user's input while installed.
class TInputDropper : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Wheel:
        return true;
      default:
        return false;
    }
  }
};

// Delivers whatever input waits, to nobody.
void DropQueuedInput() {
  TInputDropper dropper;
  QApplication::instance()->installEventFilter(&dropper);
  QApplication::processEvents();
  QApplication::instance()->removeEventFilter(&dropper);
}

// The one local file among dropped data, if that is what it holds.
QString DroppedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) return QString();
  const QUrl url = data->urls().first();
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), file_system_(&kvt::DefaultFileSystem()) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(ui::kFormCaption));
  // A tool window: small caption bar and a close box only.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint);
  // Qt::Tool clears this attribute; without it closing the window would not end the program.
  setAttribute(Qt::WA_QuitOnClose, true);
  setFixedSize(ui::kClientWidth, ui::kClientHeight);
  PlaceOnScreen();
  setFont(WindowFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  setAcceptDrops(true);

  CreateControls();
  CreateOpenDialog();
  FormCreate();
}

void TForm1::PlaceOnScreen() {
  // The design's place is in the screen's pixels, and Qt places a window in pixels scaled by the
  // screen's factor: the place is converted both ways around the shared rule. Before the window
  // shows, Qt knows no frame that a window manager will add; the window's own size stands for it.
  const QScreen* shown_on = screen();
  const qreal ratio = shown_on->devicePixelRatio();
  const QPoint origin = shown_on->geometry().topLeft();
  const QRect work = shown_on->availableGeometry().translated(-origin);
  auto pixels = [ratio](int length) { return qRound(length * ratio); };
  const QRect frame = frameGeometry();
  const ui::TScreenPoint place = ui::FormPlace(
      pixels(frame.width()), pixels(frame.height()),
      {pixels(work.x()), pixels(work.y()), pixels(work.width()), pixels(work.height())});
  move(origin + QPoint(qRound(place.x / ratio), qRound(place.y / ratio)));
}

void TForm1::CreateControls() {
  Label1 = PlaceLabel(this, ui::kLabel1, ui::kLabel1Text);
  Label2 = PlaceLabel(this, ui::kLabel2, ui::kLabel2Text);

  Edit1 = PlaceControl<QLineEdit>(this, ui::kEdit1);
  // A file dropped on a box is the window's, as anywhere on it. A QLineEdit would take the drop
  // itself and insert its text part at the mouse ("file:///..." from many file managers, or the
  // path once more beside the one there), and leave "=" out of it.
  Edit1->setAcceptDrops(false);
  SpeedButton1 = PlaceSpeedButton(this, ui::kSpeedButton1, ui::kBrowseText);
  CheckBox1 = PlaceControl<QCheckBox>(this, ui::kCheckBox1);
  CheckBox1->setText(QString::fromLatin1(ui::kCheckBox1Text));
  CheckBox1->setChecked(true);
  Edit2 = PlaceControl<QLineEdit>(this, ui::kEdit2);
  Edit2->setAcceptDrops(false);
  SpeedButton2 = PlaceSpeedButton(this, ui::kSpeedButton2, ui::kBrowseText);

  ProgressBar1 = PlaceControl<QProgressBar>(this, ui::kProgressBar1);
  ProgressBar1->setRange(ui::kProgressMin, ui::kProgressMax);
  ProgressBar1->setValue(ui::kProgressMin);
  ProgressBar1->setTextVisible(false);

  Button1 = PlaceControl<QPushButton>(this, ui::kButton1);
  Button1->setText(QString::fromLatin1(ui::kButton1Text));
  SpeedButton3 = PlaceSpeedButton(this, ui::kSpeedButton3, ui::kSpeedButton3Text);

  // Screen readers name each box after its label (its buddy), and the buttons whose captions say
  // little after what they do; the window shows the design's captions still.
  Label1->setBuddy(Edit1);
  Label2->setBuddy(Edit2);
  SpeedButton1->setAccessibleName(QString::fromLatin1(ui::kSpeedButton1Name));
  SpeedButton2->setAccessibleName(QString::fromLatin1(ui::kSpeedButton2Name));
  CheckBox1->setAccessibleName(QString::fromLatin1(ui::kCheckBox1Name));
  SpeedButton3->setAccessibleName(QString::fromLatin1(ui::kSpeedButton3Name));
  ProgressBar1->setAccessibleName(QString::fromLatin1(ui::kProgressBar1Name));

  setTabOrder(CheckBox1, Edit1);
  setTabOrder(Edit1, Edit2);
  setTabOrder(Edit2, Button1);

  connect(CheckBox1, &QCheckBox::toggled, this, &TForm1::CheckBox1Click);
  connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
  connect(SpeedButton2, &QToolButton::clicked, this, &TForm1::SpeedButton2Click);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  Button1->installEventFilter(this);
  connect(SpeedButton3, &QToolButton::clicked, this, &TForm1::SpeedButton3Click);
}

void TForm1::CreateOpenDialog() {
  // Qt's file dialog reads its history, the folder last visited and its view from settings that
  // every Qt program shares (QtProject.conf), and writes them back when it goes: a file picked
  // today would show in tomorrow's dialog. The program reads no settings and keeps nothing from
  // one start to the next, so the dialog is made to find no settings and to keep none.
  KeepNoSettings();
  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  // Qt's own dialog rather than the desktop's: it behaves the same everywhere, and its filter
  // list can show the descriptions exactly. It opens in the current folder, which a confirmed
  // choice or a drop changes.
  OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  // Any name may be typed, also one that does not exist yet, even in a folder that does not.
  OpenDialog1->setFileMode(QFileDialog::AnyFile);

  QStringList filters;
  for (const ui::TFilterEntry& entry : ui::kOpenDialogFilter) {
    filters << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(entry.description),
                                             QString::fromLatin1(entry.pattern));
  }
  OpenDialog1->setNameFilters(filters);
  // QFileDialog collapses runs of blanks in a filter and shows its patterns after the
  // description; the list shows each description as it is written, three blanks included. The
  // dialog picks a filter by its index in this list, so relabelling the entries changes nothing
  // else.
  if (auto* types = OpenDialog1->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"))) {
    const int count = std::min(types->count(), static_cast<int>(std::size(ui::kOpenDialogFilter)));
    for (int i = 0; i < count; ++i) {
      types->setItemText(i, QString::fromLatin1(ui::kOpenDialogFilter[i].description));
    }
  }
  open_dialog_filter_ = OpenDialog1->selectedNameFilter();
}

bool TForm1::ExecuteOpenDialog(QString* path) {
  // Whatever was typed or picked in a cancelled dialog is forgotten: it opens again on the name
  // and the entry of the last confirmed choice.
  OpenDialog1->selectNameFilter(open_dialog_filter_);
  if (!open_dialog_file_name_.isEmpty()) OpenDialog1->selectFile(open_dialog_file_name_);
  if (OpenDialog1->exec() != QDialog::Accepted) return false;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (chosen.isEmpty()) return false;
  open_dialog_file_name_ = chosen.first();
  // A full path typed into the name box is the file chosen. Qt's dialog may take it for a name
  // below the folder it shows, and give that folder followed by the whole path typed.
  if (auto* typed = OpenDialog1->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      typed != nullptr && QDir::isAbsolutePath(typed->text()) &&
      open_dialog_file_name_ != typed->text() && open_dialog_file_name_.endsWith(typed->text())) {
    open_dialog_file_name_ = typed->text();
  }
  open_dialog_filter_ = OpenDialog1->selectedNameFilter();
  *path = QDir::toNativeSeparators(open_dialog_file_name_);
  // A relative path typed afterwards is taken from the chosen file's folder. A folder that does
  // not exist yet cannot become current; the current folder then stays as it was.
  QDir::setCurrent(QFileInfo(open_dialog_file_name_).absolutePath());
  return true;
}

void TForm1::FormCreate() { SpeedButton2->setEnabled(false); }

void TForm1::CheckBox1Click() {
  if (CheckBox1->isChecked()) {
    SpeedButton2->setEnabled(false);
    Edit2->setText(Edit1->text());
  } else {
    SpeedButton2->setEnabled(true);
  }
}

void TForm1::SpeedButton1Click() {
  QString path;
  if (ExecuteOpenDialog(&path)) Edit1->setText(path);
  // Also after a cancelled dialog: the target follows whatever the source box holds.
  TargetFollowsSource();
}

void TForm1::TargetFollowsSource() {
  if (CheckBox1->isChecked()) {
    Edit2->setText(Edit1->text());
    SpeedButton2->setEnabled(false);
  }
}

void TForm1::SpeedButton2Click() {
  QString path;
  if (ExecuteOpenDialog(&path)) Edit2->setText(path);
}

void TForm1::Button1Click() {
  // The run goes to its end here. Its own refusals arrive through ShowNotice; an I/O error
  // leaves it as an exception, which must not cross the event loop.
  BeginBusy();
  try {
    kvt::ConvertFile(QFile::encodeName(Edit1->text()).toStdString(),
                     QFile::encodeName(Edit2->text()).toStdString(), *this, *file_system_);
  } catch (const std::exception& error) {
    EndBusy();
    ShowErrorReport(error);
  }
  EndBusy();
}

void TForm1::BeginBusy() {
  if (busy_) return;
  busy_ = true;
  QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TForm1::EndBusy() {
  if (!busy_) return;
  busy_ = false;
  QApplication::restoreOverrideCursor();
  DropQueuedInput();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Button1) {
    // Qt marks the press that makes a double-click, then sends the double-click itself, which a
    // button would take as one more press.
    if (event->type() == QEvent::MouseButtonDblClick) return true;
    if (event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->flags().testFlag(Qt::MouseEventCreatedDoubleClick)) {
      return true;
    }
    // Enter presses the focused Convert, as on Windows; Space does already. A push button outside
    // a dialog takes only Space, and making it a dialog's default button would change its look.
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
          (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (!key->isAutoRepeat()) Button1->click();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QString file = DroppedFile(event->mimeData());
  if (file.isEmpty()) return;
  event->acceptProposedAction();
  Edit1->setText(QDir::toNativeSeparators(file));
  // As after a confirmed choice in the dialog, the file's folder becomes the current one.
  QDir::setCurrent(QFileInfo(file).absolutePath());
  TargetFollowsSource();
}

void TForm1::SpeedButton3Click() {
  ShowMessageBox(QString::fromLatin1(ui::kInfoText), QString::fromLatin1(ui::kInfoCaption));
}

void TForm1::SetProgress(int position) {
  // A Windows progress bar shows a position below its range as empty; QProgressBar would ignore
  // it and keep the old one, so the position is brought into the range first. setValue() paints
  // the bar at once whenever the change shows.
  ProgressBar1->setValue(std::clamp(position, ui::kProgressMin, ui::kProgressMax));
}

void TForm1::ShowNotice(const kvt::TNotice& notice) {
  // The box is the run's last act, and its own event loop would carry out the input that waited
  // during the run.
  EndBusy();
  ShowMessageBox(QString::fromStdString(ui::NoticeText(notice)),
                 QString::fromLatin1(ui::kNoticeCaption));
}

void ShowErrorReport(const std::exception& error) {
  const std::string program =
      QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
  TMessageBox box(QMessageBox::Critical, QString::fromStdString(kvt::ui::ApplicationTitle(program)),
                  QString::fromStdString(kvt::ui::ErrorReportText(error.what())));
  // Unlike the program's own boxes, this one blocks every window of the program until it is
  // dismissed.
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}
