#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running Kestrune need.
# Idempotent: apt is only called when a package is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config
  # Qt 6
  qt6-base-dev qt6-declarative-dev qt6-3d-dev qt6-shadertools-dev qt6-tools-dev qt6-tools-dev-tools
  qt6-5compat-dev qt6-svg-dev qt6-l10n-tools libqt6opengl6-dev
  # QML runtime modules and plugins
  qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtquick-controls
  qml6-module-qtquick-layouts qml6-module-qtquick-shapes
  qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qml6-module-qt-labs-settings qml6-module-qt5compat-graphicaleffects
  qml6-module-qtquick-scene3d qml6-module-qt3d-core qml6-module-qt3d-render
  qml6-module-qt3d-input qml6-module-qt3d-logic qml6-module-qt3d-extras qml6-module-qttest
  qt6-3d-defaultgeometryloader-plugin qt6-image-formats-plugins libqt6svg6
  # vision, solvers and file formats
  libopencv-dev libopencv-contrib-dev libceres-dev libeigen3-dev libtiff-dev libssl-dev
  libraw-dev libexempi-dev zlib1g-dev libjpeg-dev
  # test tools and a display for the OpenGL tests
  xvfb xauth libimage-exiftool-perl libraw-bin
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-14-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
