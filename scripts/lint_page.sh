#!/usr/bin/env bash
# Lints the shop page's script (src/web/assets/page.js) with ESLint, Debian's
# package (eslint), offline; its rules are src/web/assets/.eslintrc.json,
# which an editor's ESLint reads too. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
# Debian's ESLint lives in /usr/share/nodejs, which Debian's node searches
# and another node (a newer one installed beside it) does not.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}
# The unix format: Debian installs the default one's colour module only as a
# recommendation.
eslint --format unix --max-warnings 0 src/web/assets/page.js
echo "lint: src/web/assets/page.js has no finding"
