#!/bin/sh
# Installs the update the launcher downloaded into update/: copies the
# game's files (update/game/) over the game's folder, the launcher's working
# folder, then removes the files this version dropped, listed one a line in
# update/removed.txt (paths in the game's folder). Running it twice does no
# harm. /bin/sh runs it, whatever its name.
set -e
cp -R update/game/. .
if [ -f update/removed.txt ]; then
    while IFS= read -r file; do
        [ -z "$file" ] || rm -f -- "$file"
    done <update/removed.txt
fi
