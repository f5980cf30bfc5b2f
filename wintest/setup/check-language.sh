#!/usr/bin/env bash
# Runs the launcher's language probe in a prefix of its own made under LANG (Wine fixes the locale when it
# makes a prefix). check-language.sh WINE_RUN TEST_PROGRAM LANG
set -euo pipefail
wine_run=$1 program=$2 lang=$3
export LANG=$lang LC_ALL=$lang HV_EXPECT_LANG=$lang
export WINEPREFIX=${WINEPREFIX:?}-${lang%%.*}
trap '"$wine_run" --shutdown; rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"' EXIT
"$wine_run" --fresh
"$wine_run" "$program" --gtest_color=no --gtest_filter='LanguageProbe.*'
