# Sourced by the nimbradb_*_test.sh scripts once $nimbradb is set: a
# temporary folder $work removed at exit (made writable first, for tests that
# take rights away), fail(), and a new directory database $db.
work=$(mktemp -d)
trap 'chmod -R u+rwx "$work" 2> /dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
db="$work/db"
"$nimbradb" create "$db" || fail create
