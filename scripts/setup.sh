#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those
# missing, so a fresh Debian 12 machine needs nothing else.
set -euo pipefail

packages=(
  # build
  g++ clang cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsimdjson-dev libasio-dev libicu-dev
  libsecret-1-dev libcurl4-openssl-dev libsystemd-dev libssl-dev
  libclang-rt-14-dev
  # the coroutine check: clang-query
  clang-tools-14
  # the tray application: Qt 6.4 and its QML modules
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools qt6-declarative-private-dev
  qml6-module-qtqml qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-shapes qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtquick-templates qml6-module-qttest qml6-module-qtqml-workerscript
  qml6-module-qtqml-models qt6-multimedia-dev qdbus-qt6 qt6-qpa-plugins libgl-dev
  # Qt's Wayland plugin: the app runs natively in a Wayland session
  qt6-wayland
  # the app's gui tests: an X server, a window manager, tools to drive and see it
  xvfb xauth openbox xdotool x11-utils imagemagick trayer
  # the app on a Wayland compositor nested in the test's X server: natively,
  # and as an X11 client of the compositor's Xwayland
  weston xwayland
  # two monitors side by side for the placement test: Xorg's dummy driver
  xserver-xorg-core xserver-xorg-video-dummy
  # scripts/screens.sh: a compositor and a desktop colour, so the strip's
  # transparent ground shows as on a desktop
  xcompmgr x11-xserver-utils
  # the accessibility check: the desktop's accessibility bus and a client of it
  at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  # what the Orca screen reader says (testing/a11y/orca_speech.py): Orca,
  # and speech made by espeak-ng through speech-dispatcher, heard by no one
  orca speech-dispatcher speech-dispatcher-espeak-ng python3-speechd
  # the theme's serif for titles (Yrsa, with a light weight)
  fonts-yrsa-rasa
  # the global hot key: X key grabs and XInput2 raw key events; the strip
  # follows the compositing manager through XFixes
  libxcb1-dev libxcb-xinput-dev libxcb-xfixes0-dev
  # dictation: the offline recogniser and its English model
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  # test components: keyring, loopback-only namespaces, ssh, process tools
  gnome-keyring dbus dbus-user-session libsecret-tools iproute2 util-linux procps
  openssh-server openssh-client dash bash python3
  # locale data, for the tests that format under a German locale
  locales
  # dictation's audio: a private sound server, and speech made for tests
  pulseaudio espeak-ng sox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" != 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
