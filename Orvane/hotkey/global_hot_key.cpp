/*
 * Turns a stored key combination into presses that run one action, from two sources: a grab on the
 * X root window and the desktop's shortcut portal. GlobalHotKey::registerKey hands the key to
 * whichever of them exist; X11HotKey reports back through setStatus and setWorking, the portal
 * through its signals. refresh weighs both answers and the session into the one status shown.
 * Presses from either source end in schedule, which queues the action. The keymap must be loaded
 * before a grab, since keycodes and modifier masks come from it.
 */
#include "Orvane/hotkey/global_hot_key.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cstdlib>
#include <optional>
#include <vector>

#include "Orvane/hotkey/double_tap.h"
#include "Orvane/hotkey/key_map.h"
#include "Orvane/hotkey/shortcut_portal.h"

Q_LOGGING_CATEGORY(lcHotKey, "orvane.hotkey")

namespace orvane {

namespace {

// The core X protocol's BadAccess error: another client already holds the same grab.
constexpr uint8_t kBadAccess = 10;

// Keysyms the detector and the modifier lookup need.
constexpr uint32_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4;
constexpr uint32_t kMetaL = 0xffe7, kMetaR = 0xffe8, kAltL = 0xffe9, kAltR = 0xffea;
constexpr uint32_t kSuperL = 0xffeb, kSuperR = 0xffec, kHyperL = 0xffed, kHyperR = 0xffee;
constexpr uint32_t kNumLock = 0xff7f;

// xcb hands out replies, errors and events in malloc'd memory that the caller must release with
// free, not delete.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

// The X side: its own xcb connection, read on the main thread through a
// socket notifier.
class X11HotKey {
 public:
  // Takes over the connection and closes it in the destructor. It reports nothing to the owner
  // yet, as the owner's x11_ is still unset here; the owner calls registerKey afterwards.
  X11HotKey(GlobalHotKey& owner, xcb_connection_t* connection)
      : owner_(owner), connection_(connection) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    loadKeymap();
    probeXInput();
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &owner_, [this] { drain(); });
  }

  ~X11HotKey() {
    // The notifier watches the connection's descriptor, so it has to go before the disconnect
    // closes that descriptor.
    notifier_.reset();
    xcb_disconnect(connection_);
  }

  // Drops the old grab and raw key selection first, then builds the new state, so it can be called
  // again at will. For the double tap it grabs the default combination too, and the two can
  // succeed or fail apart from each other.
  void registerKey(const kelvo::HotKey& key) {
    key_ = key;
    ungrab();
    selectRawKeys(false);
    // A fresh detector, so that a first tap or a held key from before does not count towards the
    // new registration.
    tap_ = DoubleTap{};

    const bool doubleTap = key.keyCode == kDoubleTapKeyCode;
    const kelvo::HotKey& grabbed = doubleTap ? kelvo::HotKey::defaults() : key;
    const QString name = QString::fromStdString(grabbed.display);
    const bool grabbedOk = grab(grabbed, name);
    bool ok = grabbedOk;
    bool tapOk = false;
    if (doubleTap) {
      if (xinputOpcode_) {
        selectRawKeys(true);
        tapOk = true;
      } else {
        qCWarning(lcHotKey) << "the X server has no XInput 2.2; the double tap of Alt is off";
        ok = false;
        // Set after grab, so this text replaces whatever status a failed grab left.
        owner_.setStatus(GlobalHotKey::Status::unsupported,
                         QStringLiteral("The double tap of Alt needs XInput 2.2, which this X server lacks."));
      }
    }
    // When something failed, the status set at the point of failure stands.
    if (ok) owner_.setStatus(GlobalHotKey::Status::active, {});
    // With the default combination taken but raw keys available, the status stays taken while the
    // working shortcut is the double tap.
    owner_.setWorking(tapOk ? QString::fromStdString(key.display) : grabbedOk ? name : QString());
    xcb_flush(connection_);
    // The round trips above may have read events into xcb's own queue. The socket then has nothing
    // left to signal, so without this they would wait until the next X traffic.
    drain();
  }

 private:
  // Grabs the combination with every Caps Lock and Num Lock variant, so the
  // locks do not turn it off. False when it could not be grabbed.
  bool grab(const kelvo::HotKey& key, const QString& name) {
    const auto keysym = keysymOfStoredKey(key.keyCode);
    const auto keycode = keysym ? keycodeOf(*keysym) : std::nullopt;
    if (!keycode) {
      qCWarning(lcHotKey) << "no key for the stored key code" << key.keyCode;
      owner_.setStatus(GlobalHotKey::Status::unsupported,
                       QStringLiteral("%1 has no key on this keyboard.").arg(name));
      return false;
    }
    // Shift and Control have fixed bits in X; Alt and Super sit on whichever Mod bit the keymap
    // gives them.
    uint16_t mods = 0;
    if (key.modifiers & kStoredShift) mods |= XCB_MOD_MASK_SHIFT;
    if (key.modifiers & kStoredControl) mods |= XCB_MOD_MASK_CONTROL;
    if (key.modifiers & kStoredAlt) mods |= altMask_;
    if (key.modifiers & kStoredSuper) mods |= superMask_;

    // The requests go out together and are checked afterwards, so that the variants do not cost a
    // round trip apiece.
    std::vector<std::pair<uint16_t, xcb_void_cookie_t>> cookies;
    for (uint16_t locks : lockVariants()) {
      const uint16_t m = mods | locks;
      cookies.emplace_back(m, xcb_grab_key_checked(connection_, 1, root_, m, *keycode, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (auto& [m, cookie] : cookies) {
      // Waits for the server's verdict; null means the grab holds. The loop goes on after a
      // refusal, so that the grabs that did succeed are recorded and can be undone.
      Reply<xcb_generic_error_t> error(xcb_request_check(connection_, cookie));
      if (!error) {
        grabs_.emplace_back(m, *keycode);
      } else {
        if (error->error_code != kBadAccess) {
          qCWarning(lcHotKey) << "grabbing" << name << "failed with X error" << error->error_code;
        }
        refused = true;
      }
    }
    if (!refused) return true;
    // Half a grab would work or not depending on the lock keys: hold none.
    ungrab();
    qCWarning(lcHotKey).noquote() << name << "is taken by another program; the hot key does nothing";
    owner_.setStatus(GlobalHotKey::Status::taken, QStringLiteral("%1 is taken by another program.").arg(name));
    owner_.reportTaken(name);
    return false;
  }

  // Uses the recorded masks and keycodes, not freshly computed ones: after a keymap change the
  // same combination may map to others, and the old grab would stay behind.
  void ungrab() {
    for (const auto& [mods, keycode] : grabs_) xcb_ungrab_key(connection_, keycode, root_, mods);
    grabs_.clear();
  }

  std::vector<uint16_t> lockVariants() const {
    // A grab matches the exact modifier state, hence one per lock combination. With Alt on Mod1
    // (8), Caps Lock 2 and Num Lock on Mod2 (16), Alt+Space is grabbed with 8, 10, 24 and 26.
    return {0, XCB_MOD_MASK_LOCK, numLockMask_, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLockMask_)};
  }

  void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    minKeycode_ = setup->min_keycode;
    // Keycodes lie within 8 to 255, so the count is at most 248 and fits the byte.
    const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, minKeycode_, count), nullptr));
    keysyms_.clear();
    // Stays 0 when the server gives no mapping; the lookups then find nothing and do not divide by
    // it.
    perKeycode_ = 0;
    if (map) {
      perKeycode_ = map->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map.get()));
    }
    // Needs keysyms_ filled above, as modifierMaskOf looks keycodes up in it. The fallbacks are
    // the customary places of these modifiers.
    altMask_ = modifierMaskOf({kAltL, kAltR, kMetaL}).value_or(XCB_MOD_MASK_1);
    superMask_ = modifierMaskOf({kSuperL, kSuperR}).value_or(XCB_MOD_MASK_4);
    numLockMask_ = modifierMaskOf({kNumLock}).value_or(XCB_MOD_MASK_2);
  }

  std::optional<uint8_t> keycodeOf(uint32_t keysym) const {
    if (perKeycode_ == 0) return std::nullopt;
    for (size_t i = 0; i < keysyms_.size(); ++i) {
      // The table is flat, perKeycode_ entries to a key. With a minimum of 8 and 7 entries a key,
      // index 400 gives 8 + 400 / 7 = 65. The lowest matching keycode wins.
      if (keysyms_[i] == keysym) return static_cast<uint8_t>(minKeycode_ + i / perKeycode_);
    }
    return std::nullopt;
  }

  // The key's first, unshifted keysym, or 0 when the keycode is outside the table, which roleOf
  // takes for an ordinary key.
  uint32_t keysymOf(uint8_t keycode) const {
    const size_t index = static_cast<size_t>(keycode - minKeycode_) * perKeycode_;
    return keycode >= minKeycode_ && index < keysyms_.size() ? keysyms_[index] : 0;
  }

  // Looks through the key's whole row, so a keysym reached only with Shift or on another layout
  // counts as well.
  bool hasKeysym(uint8_t keycode, uint32_t keysym) const {
    if (keycode < minKeycode_ || perKeycode_ == 0) return false;
    const size_t first = static_cast<size_t>(keycode - minKeycode_) * perKeycode_;
    for (size_t i = first; i < first + perKeycode_ && i < keysyms_.size(); ++i) {
      if (keysyms_[i] == keysym) return true;
    }
    return false;
  }

  // The modifier bit (Mod1..Mod5) that one of `keysyms` is mapped to.
  std::optional<uint16_t> modifierMaskOf(std::initializer_list<uint32_t> keysyms) const {
    Reply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr));
    if (!map) return std::nullopt;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int per = map->keycodes_per_modifier;
    // Rows 0 to 2 are Shift, Lock and Control; Mod1 is row 3, with mask 1 << 3 = 8. A keycode of 0
    // marks an unused place in a row.
    for (int mod = 3; mod < 8; ++mod) {
      for (int i = 0; i < per; ++i) {
        for (uint32_t keysym : keysyms) {
          if (codes[mod * per + i] != 0 && hasKeysym(codes[mod * per + i], keysym)) {
            return static_cast<uint16_t>(1u << mod);
          }
        }
      }
    }
    return std::nullopt;
  }

  KeyRole roleOf(uint8_t keycode) const {
    switch (keysymOf(keycode)) {
      case kAltL: case kAltR: case kMetaL: case kMetaR: return KeyRole::alt;
      case kControlL: case kControlR: return KeyRole::control;
      case kShiftL: case kShiftR: return KeyRole::shift;
      case kSuperL: case kSuperR: case kHyperL: case kHyperR: return KeyRole::super;
      default: return KeyRole::key;
    }
  }

  // Leaves xinputOpcode_ empty unless the server speaks 2.2 or later: 2.1 is turned down, 3.0
  // would pass. The other methods take the empty value as "no raw keys".
  void probeXInput() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_input_id);
    if (!ext || !ext->present) return;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(connection_, xcb_input_xi_query_version(connection_, 2, 2), nullptr));
    if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) return;
    xinputOpcode_ = ext->major_opcode;
  }

  void selectRawKeys(bool on) {
    if (!xinputOpcode_) return;
    // The request reads the mask words straight after the head, so the two must lie next to each
    // other. An empty mask ends the selection.
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } mask{};
    mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
    mask.head.mask_len = 1;
    mask.mask = on ? XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE : 0;
    xcb_input_xi_select_events(connection_, root_, 1, &mask.head);
  }

  // Empties the queue rather than taking one event, since the notifier reports socket data, not
  // events already read. A keymap change handled here re-enters it through registerKey.
  void drain() {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) handle(event.get());
    if (xcb_connection_has_error(connection_)) {
      qCWarning(lcHotKey) << "the X connection broke; the hot key is off";
      // A broken socket stays readable, so the notifier would otherwise fire without end.
      notifier_->setEnabled(false);
    }
  }

  void handle(const xcb_generic_event_t* event) {
    // The top bit only marks events sent by another client; type 0 is the error of an unchecked
    // request.
    switch (event->response_type & 0x7f) {
      case 0: {
        const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
        qCWarning(lcHotKey) << "X error" << error->error_code << "for request" << error->major_code;
        break;
      }
      case XCB_KEY_PRESS: {
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        // Auto-repeat sends a release and a press with one timestamp.
        if (press->detail == lastRelease_.first && press->time == lastRelease_.second) break;
        owner_.schedule();
        break;
      }
      case XCB_KEY_RELEASE: {
        const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event);
        lastRelease_ = {release->detail, release->time};
        break;
      }
      case XCB_MAPPING_NOTIFY:
        // The new keymap must be in place before the key is registered again, or the grab would
        // use the old keycode.
        loadKeymap();
        registerKey(key_);
        break;
      case XCB_GE_GENERIC: {
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        // Generic events are shared by extensions; the opcode tells whether this one is XInput's.
        if (!xinputOpcode_ || ge->extension != *xinputOpcode_) break;
        const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
        if (raw->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT) break;
        const uint8_t keycode = static_cast<uint8_t>(raw->detail);
        bool fire = false;
        if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) fire = tap_.press(keycode, roleOf(keycode), raw->time);
        if (ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) fire = tap_.release(keycode, roleOf(keycode), raw->time);
        if (fire) owner_.schedule();
        break;
      }
      default:
        break;
    }
  }

  GlobalHotKey& owner_;
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  kelvo::HotKey key_;
  std::vector<std::pair<uint16_t, uint8_t>> grabs_;
  std::vector<xcb_keysym_t> keysyms_;
  uint8_t minKeycode_ = 8;
  uint8_t perKeycode_ = 0;
  uint16_t altMask_ = XCB_MOD_MASK_1, superMask_ = XCB_MOD_MASK_4, numLockMask_ = XCB_MOD_MASK_2;
  std::optional<uint8_t> xinputOpcode_;
  DoubleTap tap_;
  // Keycode and time of the last release of a grabbed key. No real key has code 0, so the initial
  // value matches no press.
  std::pair<uint8_t, uint32_t> lastRelease_{0, 0};
};

GlobalHotKey::GlobalHotKey(const kelvo::HotKey& key, std::function<void()> action, QObject* parent)
    : GlobalHotKey(key, std::move(action), currentDesktopSession(), QDBusConnection::sessionBus(), parent) {}

GlobalHotKey::GlobalHotKey(const kelvo::HotKey& key, std::function<void()> action, DesktopSession session,
                           const QDBusConnection& bus, QObject* parent)
    : QObject(parent), action_(std::move(action)), session_(session), key_(key) {
  if (session_ != DesktopSession::x11) {
    portal_ = std::make_unique<ShortcutPortal>(bus);
    // Connected before registerKey asks the portal below, so that its answer finds a listener.
    connect(portal_.get(), &ShortcutPortal::bound, this, [this](const QString& trigger) {
      portalAsked_ = false;
      portalTrigger_ = trigger;
      refresh();
    });
    connect(portal_.get(), &ShortcutPortal::refused, this, [this] {
      portalAsked_ = false;
      portalTrigger_.clear();
      refresh();
    });
    connect(portal_.get(), &ShortcutPortal::activated, this, &GlobalHotKey::schedule);
  }
  // Without an X server there is nothing to grab; the portal, or the
  // desktop's own shortcut settings running `Orvane --toggle-ask`, remain.
  xcb_connection_t* connection = session_ == DesktopSession::wayland ? nullptr : xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even when it fails, and that object still has to be
  // disconnected. Null here means no connection was tried.
  if (connection && xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    connection = nullptr;
  }
  if (connection) {
    x11_ = std::make_unique<X11HotKey>(*this, connection);
  } else {
    qCWarning(lcHotKey) << "no X server; the global hot key is left to the desktop";
  }
  registerKey(key);
}

GlobalHotKey::~GlobalHotKey() = default;

void GlobalHotKey::registerKey(const kelvo::HotKey& key) {
  key_ = key;
  if (x11_) x11_->registerKey(key);
  if (portal_) {
    portalTrigger_.clear();
    // Set before bind, so that an answer given during the call is not overwritten.
    portalAsked_ = true;
    // The portal takes no double tap: Alt+Space stands for it, as the grab keeps it.
    portal_->bind(portalKey());
  }
  // Needed where there is no X side, whose reports would otherwise bring the status up to date.
  refresh();
}

void GlobalHotKey::setStatus(Status status, const QString& text) {
  x11Status_ = status;
  x11Text_ = text;
  refresh();
}

void GlobalHotKey::setWorking(const QString& shortcut) {
  x11Working_ = shortcut;
  refresh();
}

// The portal's trigger comes first, as it works in any app. Without an X side the status is
// pending, then unavailable. With one on Xwayland, a grab shows as x11Only even while the portal
// is still being asked, and a taken key stays taken until the portal binds.
void GlobalHotKey::refresh() {
  Status status = x11Status_;
  QString text = x11Text_;
  QString working = x11Working_;
  if (!portalTrigger_.isEmpty()) {
    status = Status::portal;
    text = QStringLiteral("The desktop holds %1 for Orvane through its shortcut portal, so it works in any app.")
               .arg(portalTrigger_);
    working = portalTrigger_;
  } else if (!x11_ && portalAsked_) {
    // Not yet "no shortcut can be held": the portal may still hold it.
    status = Status::pending;
    text = QStringLiteral("Asking the desktop's shortcut portal to hold %1 for Orvane.")
               .arg(QString::fromStdString(portalKey().display));
  } else if (!x11_) {
    status = Status::unavailable;
    text = session_ == DesktopSession::x11 ? QStringLiteral("The X server does not answer, so no shortcut can be held.")
                                           : grabLimits(session_, QString::fromStdString(key_.display));
  } else if (status == Status::active && session_ == DesktopSession::x11InWayland) {
    status = Status::x11Only;
    text = grabLimits(session_, working.isEmpty() ? QString::fromStdString(key_.display) : working);
  }
  // One registration passes through here several times; only a real change is announced, once the
  // new values can be read.
  if (status == status_ && text == statusText_ && working == working_) return;
  status_ = status;
  statusText_ = text;
  working_ = working;
  Q_EMIT statusChanged();
}

const kelvo::HotKey& GlobalHotKey::portalKey() const {
  return key_.keyCode == kDoubleTapKeyCode ? kelvo::HotKey::defaults() : key_;
}

void GlobalHotKey::reportTaken(const QString& shortcut) {
  // A keymap change registers the key again, which would otherwise repeat the notice for a
  // combination already reported.
  if (!reported_.insert(shortcut).second) return;
  QMetaObject::invokeMethod(this, [this, shortcut] { Q_EMIT taken(shortcut); }, Qt::QueuedConnection);
}

void GlobalHotKey::schedule() {
  // Queued, so that the action (which may re-register) never runs inside
  // the X event handling.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (action_) action_();
        Q_EMIT activated();
      },
      Qt::QueuedConnection);
}

}  // namespace orvane
