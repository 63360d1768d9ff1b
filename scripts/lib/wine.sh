# A headless Wine for the Windows programs (sourced): quiet, in the build's
# own prefix unless WINEPREFIX names another, created now so that its first
# run's chatter stays out of what follows.
wine_ready() {
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEPREFIX=${WINEPREFIX:-$PWD/build/wineprefix}
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  wine cmd /c exit >/dev/null 2>&1 || true
}
