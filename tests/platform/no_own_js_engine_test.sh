#!/bin/sh
# The program makes no JavaScript engine, context or value of its own: the
# only engine in its UI process is the one WebKit makes for the messages it
# hands over and lets go after a quiet page. A second one on the UI thread
# made that teardown crash now and then (in JavaScriptCore's string table).
# So of JavaScriptCore's API the program may call only what reads a value
# WebKit handed it, and every other jsc_ function it would import fails
# here, wherever in the program the call was added.
#
#   no_own_js_engine_test.sh PATH/TO/orvane-dev
set -eu
binary=$1
allowed='jsc_value_is_string jsc_value_to_string'
symbols=$(nm -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//')
# The check means something only for a binary that talks to WebKit's pages.
if ! echo "$symbols" | grep -qx 'webkit_web_view_evaluate_javascript'; then
  echo "FAIL: $binary calls no webkit_web_view_evaluate_javascript: not the program's binary?" >&2
  exit 1
fi
imported=$(echo "$symbols" | grep '^jsc_' | sort -u || true)
status=0
for name in $imported; do
  case " $allowed " in
    *" $name "*) ;;
    *) echo "FAIL: the program calls $name: it must build no JavaScript value of its own" >&2; status=1 ;;
  esac
done
[ "$status" -eq 0 ] && echo "JavaScriptCore functions the program calls: $(echo $imported)"
exit "$status"
