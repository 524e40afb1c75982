#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the locales that the Windows name tests run under into a folder of their own, for
# LOCPATH: wine takes the system's ANSI code page from the locale (LC_ALL), so these give the
# code pages of Western (1252), Cyrillic (1251), Japanese (932) and Chinese (936) Windows. All
# are UTF-8 locales, so that the names reach wine intact whatever the code page.
#
#   make_locales.sh FOLDER
#
# Needs localedef and the locale sources (Debian: locales). Nothing is installed system-wide.
set -euo pipefail
folder=$1
mkdir -p "$folder"
for locale in en_US ru_RU ja_JP zh_CN; do
  [ -e "$folder/$locale.UTF-8/LC_CTYPE" ] && continue
  # localedef exits 1 on warnings about the sources alone; the locale is written all the same.
  localedef -i "$locale" -f UTF-8 "$folder/$locale.UTF-8" >/dev/null 2>&1 || true
  [ -e "$folder/$locale.UTF-8/LC_CTYPE" ] || { echo "cannot compile $locale.UTF-8" >&2; exit 1; }
done
