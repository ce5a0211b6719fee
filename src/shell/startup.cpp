/*
 * Shows the start window and keeps the plugin folder and skin lifetime in config.json. The
 * constructor loads the images, builds the widgets and reads the stored settings; show() then
 * blocks in its own event loop until the start button or the close box ends it, and the caller
 * reads start_requested to tell the two apart. The handlers share plugin_folder, ttl_days and
 * config_file, and config_file must point at the right file before anything saves. Button commands
 * run through guarded(), which turns exceptions into diagnostic lines, whereas a missing image
 * throws out of the constructor.
 */
#include "shell/startup.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/diag.hpp"
#include "platform/json_text.hpp"
#include "support/security.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;

namespace tarvel {

namespace {

#ifdef _WIN32
// The config file is written in binary mode, which translates nothing, so the text itself must
// carry the platform's line end.
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

constexpr int kStatusImageSize = 24;

// Grid placement in the window's own terms: padding per side and the cell edges a widget sticks to.
struct Pad {
  int left = 0, right = 0, top = 0, bottom = 0;
};
constexpr Pad pad_xy(int x, int y) { return {x, x, y, y}; }
enum Sticky : unsigned { kNone = 0, kW = 1, kE = 2, kN = 4, kS = 8, kEW = kE | kW, kAll = 15 };

// Qt fills an axis that has no alignment flag, so two opposite edges together set none. kEW gives
// only AlignVCenter: full width, centred in height. kAll gives no flags and fills the whole cell.
Qt::Alignment alignment_for(unsigned sticky) {
  Qt::Alignment a;
  const bool w = sticky & kW, e = sticky & kE, n = sticky & kN, s = sticky & kS;
  if (w && !e) a |= Qt::AlignLeft;
  if (e && !w) a |= Qt::AlignRight;
  if (!w && !e) a |= Qt::AlignHCenter;
  if (n && !s) a |= Qt::AlignTop;
  if (s && !n) a |= Qt::AlignBottom;
  if (!n && !s) a |= Qt::AlignVCenter;
  return a;
}

// Puts `w` into `grid` inside a margin cell, so each widget gets its own padding.
void place(QGridLayout* grid, QWidget* w, int row, int col, Pad pad, unsigned sticky,
           int colspan = 1) {
  // A grid has one spacing for all its cells, hence the wrapper with its own margins. The grid
  // must already be installed on a widget, because that widget becomes the cell's parent and so
  // its owner.
  auto* cell = new QWidget(grid->parentWidget());
  auto* inner = new QGridLayout(cell);
  inner->setContentsMargins(pad.left, pad.top, pad.right, pad.bottom);
  inner->setSpacing(0);
  w->setParent(cell);
  inner->addWidget(w, 0, 0, alignment_for(sticky));
  grid->addWidget(cell, row, col, 1, colspan);
}

QGridLayout* bare_grid(QWidget* owner) {
  auto* g = new QGridLayout(owner);
  g->setContentsMargins(0, 0, 0, 0);
  g->setSpacing(0);
  return g;
}

QPixmap load_status_image(const char* file) {
  QImage img(QString::fromUtf8(file));
  if (img.isNull()) throw std::runtime_error(std::string("No se pudo cargar la imagen: ") + file);
  return QPixmap::fromImage(img.scaled(kStatusImageSize, kStatusImageSize, Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation));
}

// In C++20 u8string() holds char8_t, which does not convert to std::string, so the bytes are
// copied over.
std::string utf8_of(const fs::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The error_code overload does not throw on a file system error; a path that cannot be examined
// counts as absent.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The whole file as one JSON value; nullopt (after a diagnostic line) when it cannot be read or
// is not UTF-8 JSON.
std::optional<json::value> read_json_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit, which this test catches. An empty file passes here
  // and is reported as invalid JSON below.
  if (!in.good() && !in.eof()) {
    diag("[Panel] No se pudo leer " + escape_for_line(utf8_of(p)));
    return std::nullopt;
  }
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    diag("[Panel] JSON no válido en " + escape_for_line(utf8_of(p)));
    return std::nullopt;
  }
  return v;
}

// A button's day count matches a number of the same value (7 and 7.0 alike); text, booleans and
// other values match none.
bool ttl_matches(const json::value& days, int d) {
  // The parser stores 7 as int64 and 7.0 as double, and uses uint64 for integers too large for
  // int64, so each kind is compared separately.
  if (days.is_int64()) return days.get_int64() == d;
  if (days.is_uint64()) return days.get_uint64() == static_cast<std::uint64_t>(d);
  if (days.is_double()) return days.get_double() == d;
  return false;
}

QString day_label(int d) {
  return QString::number(d) + QString::fromUtf8(d == 1 ? " día" : " días");
}

}  // namespace

// ttl_days is written back as the JSON value it was read as, even when it matches no button.
std::string panel_config_text(const std::string& plugin_folder, const json::value& ttl_days) {
  json::object o;
  o["plugin_folder"] = plugin_folder;
  o["ttl_days"] = ttl_days;
  return json_indented(o, 4, kLineEnd);
}

// The order matters: create_status_row() uses iconGear, so the images come before build_widgets(),
// and load_config() comes last because it sets buttons, the path field and status icons.
TarvelPanel::TarvelPanel() {
  root = new QMainWindow;
  // The close box only ends the loop; the window object lives on until the panel goes.
  struct CloseFilter : QObject {
    TarvelPanel* panel;
    explicit CloseFilter(QObject* parent, TarvelPanel* p) : QObject(parent), panel(p) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Close) panel->end_loop();
      // False passes the event on, so Qt still closes the window in its usual way.
      return false;
    }
  };
  root->installEventFilter(new CloseFilter(root, this));

  folder_picker = [](QWidget* parent, const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title);
  };
  // Only the file name is kept, so check_plugin() looks for it in the working directory.
  main_file_name =
      path_from_utf8(QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString());

  // QIcon reports no load error by itself; a file it could not read shows up as an empty list of
  // sizes.
  QIcon windowIcon(QStringLiteral("assets/tarvel.ico"));
  if (windowIcon.availableSizes().isEmpty())
    throw std::runtime_error("No se pudo cargar la imagen: assets/tarvel.ico");
  root->setWindowIcon(windowIcon);

  iconGear = load_status_image("assets/gear.png");
  iconOk = load_status_image("assets/ok.png");
  iconError = load_status_image("assets/error.png");

  root->setWindowTitle(QString::fromUtf8("Tarvel v1.0 beta                \U0001F6E1 Secure"));
  root->setFixedSize(760, 560);

  build_widgets();
  // Start is the window's main action: it holds the keyboard focus when the window opens.
  btnStart->setFocus();

  // These icons stand until load_config() finds a usable folder and check_plugin() replaces the
  // first three.
  set_status(stateExe, iconOk);
  set_status(stateLua, iconOk);
  set_status(stateConfig, iconGear);
  set_status(stateBridge, iconGear);

  load_config();
}

// The widgets and the close filter are children of root and go with it, as do the button
// connections, which use root as their context.
TarvelPanel::~TarvelPanel() { delete root; }

void TarvelPanel::build_widgets() {
  auto* central = new QWidget(root);
  root->setCentralWidget(central);
  auto* grid = bare_grid(central);
  grid->setColumnStretch(0, 1);
  // The log's row takes the height the other rows leave.
  grid->setRowStretch(4, 1);

  frameHeader = new QFrame;
  {
    auto* pack = new QVBoxLayout(frameHeader);
    pack->setContentsMargins(0, 0, 0, 0);
    auto* lblTitle = new QLabel(QStringLiteral("Tarvel v1.0"), frameHeader);
    QFont f(QStringLiteral("Segoe UI"), 18);
    f.setBold(true);
    lblTitle->setFont(f);
    pack->addWidget(lblTitle, 0, Qt::AlignHCenter | Qt::AlignTop);
  }
  place(grid, frameHeader, 0, 0, {15, 15, 10, 5}, kEW);

  framePlugin = new QGroupBox(QStringLiteral(" Plugin "));
  place(grid, framePlugin, 1, 0, pad_xy(15, 5), kEW);
  {
    auto* g = bare_grid(framePlugin);
    g->setColumnStretch(0, 1);
    auto* lblPath = new QLabel(QStringLiteral("Plugin path"));
    place(g, lblPath, 0, 0, {10, 10, 10, 5}, kW, 2);
    txtPath = new QLineEdit;
    txtPath->setReadOnly(true);
    place(g, txtPath, 1, 0, {10, 5, 0, 10}, kEW);
    btnBrowse = new QPushButton(QStringLiteral("Examinar"));
    place(g, btnBrowse, 1, 1, {5, 10, 0, 10}, kNone);
    QObject::connect(btnBrowse, &QPushButton::clicked, root,
                     [this] { guarded("browse_folder", [this] { browse_folder(); }); });
  }

  frameStatus = new QGroupBox(QStringLiteral(" Estado "));
  place(grid, frameStatus, 2, 0, pad_xy(15, 5), kEW);
  {
    // create_status_row() fetches this grid through the frame's layout(), so it must be installed
    // before the rows are made.
    auto* g = bare_grid(frameStatus);
    g->setColumnStretch(0, 1);
    stateExe = create_status_row(frameStatus, QStringLiteral("Tarvel.exe"), 0);
    stateLua = create_status_row(frameStatus, QStringLiteral("TarvelPlugin.lua"), 1);
    stateConfig = create_status_row(frameStatus, QStringLiteral("Firma"), 2);
    stateBridge = create_status_row(frameStatus, QStringLiteral("Bridge WebRTC"), 3);
    btnStart = new QPushButton(QStringLiteral("Start Tarvel"));
    // Room for 20 digit widths of text, as wide as the text needs at least.
    const int chars = QFontMetrics(btnStart->font()).horizontalAdvance(QLatin1Char('0')) * 20;
    // With digits 8 pixels wide, chars is 160 and the minimum is 176, unless the button's own size
    // hint is wider.
    btnStart->setMinimumWidth(std::max(chars + 16, btnStart->sizeHint().width()));
    place(g, btnStart, 4, 0, {0, 0, 12, 10}, kNone);
    QObject::connect(btnStart, &QPushButton::clicked, root,
                     [this] { guarded("launch_bridge", [this] { launch_bridge(); }); });
  }

  frameTTL = new QGroupBox(QStringLiteral(" Skin TTL "));
  place(grid, frameTTL, 3, 0, pad_xy(15, 5), kEW);
  {
    auto* g = bare_grid(frameTTL);
    place(g, new QLabel(QString::fromUtf8("Eliminar skins después de:")), 0, 0, pad_xy(10, 10),
          kNone);
    // Column 0 holds the label. After the loop col is the first unused column, the one that takes
    // the stretch.
    int col = 1;
    for (int d : TTL_OPTIONS) {
      auto* b = new QPushButton(day_label(d));
      // A click toggles a checkable button by itself; select_ttl() then sets all of them again, so
      // clicking the chosen one leaves it checked.
      b->setCheckable(true);
      place(g, b, 0, col++, pad_xy(4, 10), kNone);
      QObject::connect(b, &QPushButton::clicked, root, [this, d] {
        guarded("select_ttl", [this, d] { select_ttl(json::value(d)); });
      });
      // select_ttl() looks buttons up with at(), which throws for a missing key, so every option
      // needs its entry here.
      ttl_buttons[d] = b;
    }
    // Keeps the row at the box's left edge when the box is wider than its content.
    g->setColumnStretch(col, 1);
  }

  frameLog = new QGroupBox(QStringLiteral(" Log "));
  place(grid, frameLog, 4, 0, {15, 15, 5, 15}, kAll);
  {
    auto* g = bare_grid(frameLog);
    g->setRowStretch(0, 1);
    g->setColumnStretch(0, 1);
    // Asks for ten lines but yields height when the fixed window has less to give.
    struct LogBox : QPlainTextEdit {
      QSize sizeHint() const override {
        // With a line spacing of 15, a frame of 1 and a document margin of 4, the height asked for
        // is 150 + 2 + 8 = 160.
        const int lines = fontMetrics().lineSpacing() * 10;
        return {QPlainTextEdit::sizeHint().width(),
                lines + 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin())};
      }
    };
    txtLog = new LogBox;
    place(g, txtLog, 0, 0, pad_xy(10, 10), kAll);
  }
}

// The parent's layout must be a QGridLayout, since the cast below is unchecked. The returned
// pointers own nothing; the widgets belong to the parent.
StatusRow TarvelPanel::create_status_row(QWidget* parent, const QString& text, int row) {
  StatusRow r;
  r.frame = new QFrame;
  auto* pack = new QHBoxLayout(r.frame);
  pack->setContentsMargins(0, 0, 0, 0);
  pack->setSpacing(0);
  r.icon = new QLabel(r.frame);
  r.icon->setPixmap(iconGear);
  pack->addWidget(r.icon);
  pack->addSpacing(8);
  r.label = new QLabel(text, r.frame);
  pack->addWidget(r.label);
  place(static_cast<QGridLayout*>(parent->layout()), r.frame, row, 0, pad_xy(10, 4), kW);
  return r;
}

// Without a text the label keeps what it shows.
void TarvelPanel::set_status(const StatusRow& state, const QPixmap& image,
                             const std::optional<QString>& text) {
  state.icon->setPixmap(image);
  if (text) state.label->setText(*text);
}

void TarvelPanel::show() {
  root->show();
  // Showing may already deliver a close; the loop then never starts.
  if (!loop_done_) loop_.exec();
}

void TarvelPanel::end_loop() {
  // quit() has no effect on a loop that is not running yet, so the flag is what tells show() not
  // to start it.
  loop_done_ = true;
  loop_.quit();
}

// Exceptions must not travel through Qt's event dispatch. A failed command is logged under the
// name in `what`, and the window goes on running.
void TarvelPanel::guarded(const char* what, const std::function<void()>& command) {
  try {
    command();
  } catch (const std::exception& e) {
    diag(std::string("[Panel] Error en ") + what + ": " + escape_for_line(e.what()));
  } catch (...) {
    diag(std::string("[Panel] Error en ") + what);
  }
}

bool TarvelPanel::save_config() {
  const std::string text = panel_config_text(plugin_folder, ttl_days);
  std::ofstream out(config_file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also sees errors that appear only on the final
  // write.
  out.close();
  if (!out) {
    diag("[Panel] No se pudo guardar " + escape_for_line(utf8_of(config_file)));
    return false;
  }
  return true;
}

// Reads in two stages: the first file only names the plugin folder, and the lifetime comes from
// that folder's own config.json. If the first says 7 and the second 1, the result is 1; with no
// value in the second it is 3.
void TarvelPanel::load_config() {
  if (!exists_quietly(config_file)) return;
  const auto cwd_config = read_json_file(config_file);
  if (!cwd_config) return;
  if (!cwd_config->is_object()) {
    diag("[Panel] config.json no contiene un objeto JSON");
    return;
  }
  const auto& o = cwd_config->get_object();
  if (const auto* folder = o.if_contains("plugin_folder")) {
    if (folder->is_string()) {
      // A NUL would end the path early at every file call (the folder's config.json would be
      // written elsewhere), so such a folder is no folder at all.
      if (std::string_view(folder->get_string()).find('\0') != std::string_view::npos) {
        diag("[Panel] plugin_folder en config.json contiene un carácter nulo: no se usa");
        return;
      }
      plugin_folder = std::string(folder->get_string());
    } else if (!folder->is_null()) {
      diag("[Panel] plugin_folder no es texto en config.json");
      return;
    }
  }
  // A missing, null or empty folder ends here, with config_file still naming the first file.
  if (plugin_folder.empty()) return;

  config_file = path_from_utf8(plugin_folder) / "config.json";
  ttl_days = 3;
  if (exists_quietly(config_file)) {
    const auto own = read_json_file(config_file);
    if (own && own->is_object()) {
      if (const auto* days = own->get_object().if_contains("ttl_days")) ttl_days = *days;
    } else if (own) {
      diag("[Panel] " + escape_for_line(utf8_of(config_file)) + " no contiene un objeto JSON");
    }
  }
  // This also saves, so loading rewrites the folder's config.json, or creates it with the default
  // when there was none. config_file must already point there.
  select_ttl(ttl_days);
  show_folder();
  check_plugin();
}

void TarvelPanel::browse_folder() {
  const QString picked = folder_picker(root, QStringLiteral("Selecciona la carpeta del plugin"));
  // A cancelled dialog gives an empty string and changes nothing.
  if (picked.isEmpty()) return;
  plugin_folder = picked.toStdString();

  // The working directory's copy lets the next start find the folder; the folder's own copy holds
  // the lifetime. Both receive the current ttl_days, replacing any value already in the new
  // folder. config_file stays on the second, where later choices are saved.
  config_file = "config.json";
  save_config();
  config_file = path_from_utf8(plugin_folder) / "config.json";
  save_config();

  check_plugin();
  show_folder();
}

void TarvelPanel::show_folder() {
  txtPath->setReadOnly(false);
  txtPath->clear();
  txtPath->insert(QString::fromStdString(plugin_folder));
  txtPath->setReadOnly(true);
}

void TarvelPanel::select_ttl(const json::value& days) {
  ttl_days = days;
  // Without a folder the choice stays in memory until browse_folder() writes it.
  if (!plugin_folder.empty()) save_config();
  // A value that equals no option, such as 2.5 or a text, leaves all buttons unchecked.
  for (int d : TTL_OPTIONS) ttl_buttons.at(d)->setChecked(ttl_matches(ttl_days, d));
  diag("[Panel] TTL seleccionado: " + escape_for_line(json_compact(ttl_days)) + " días");
}

void TarvelPanel::check_plugin() {
  set_status(stateExe, exists_quietly(main_file_name) ? iconOk : iconError);

  const fs::path folder = path_from_utf8(plugin_folder);
  const fs::path script = folder / "TarvelPlugin.lua";
  const fs::path sig = folder / "TarvelPlugin.lua.sig";

  set_status(stateLua, exists_quietly(script) ? iconOk : iconError);
  // The signature is verified only when its file exists; a missing one shows the error icon
  // directly. The result goes to the row labelled "Firma".
  if (exists_quietly(sig))
    set_status(stateConfig, verify_panel_lua_signature(folder) ? iconOk : iconError);
  else
    set_status(stateConfig, iconError);
}

// Starts no bridge itself: it records the request and ends the loop, and the caller starts the
// bridge thread after show() returns. Both buttons are disabled first, so neither the folder nor
// the request can change any more.
void TarvelPanel::launch_bridge() {
  btnStart->setEnabled(false);
  btnBrowse->setEnabled(false);
  set_status(stateBridge, iconGear);
  // A separate cursor on the document appends at the end without moving the cursor or selection of
  // the log view.
  QTextCursor end(txtLog->document());
  end.movePosition(QTextCursor::End);
  end.insertText(QStringLiteral("Launching Tarvel...\n"));
  start_requested = true;
  set_status(stateBridge, iconOk);
  end_loop();
}

}  // namespace tarvel
