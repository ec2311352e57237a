#!/bin/sh
# The administrator prompt of the local test entry: ANSWER_FILE COMMAND [ARGUMENT...].
# sudo grants without asking, through the rule the suite's setup gives the test user; a test
# that writes "dismiss" to the answer file has the prompt dismissed, as the real runner
# reports it (status 126).
answer_file=$1
shift
if [ "$(cat "$answer_file" 2>/dev/null)" = dismiss ]; then exit 126; fi
exec /usr/bin/sudo -n "$@"
