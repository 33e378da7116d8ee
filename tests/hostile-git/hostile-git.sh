#!/bin/sh
# A git setup that breaks or redirects every git run that takes it in, as a developer's machine, a hook
# or an editor's terminal has it: a home and a system configuration that sign with a failing program,
# run failing hooks, convert line endings, refuse merges that are not fast-forwards, name the first
# branch "trunk", rebase on pull and run a failing file-system monitor; attributes and ignore rules in
# the home that convert and hide every file; and a repository of its own that GIT_DIR and GIT_WORK_TREE
# point at, with failing hooks too. Every failing program leaves a mark.
#
#   hostile-git.sh setup DIR          makes it all under DIR (anew) and notes the repository's state
#   hostile-git.sh run DIR MODE CMD.. runs CMD under it; MODE is "all" (the whole setup), "git-dir"
#                                     (GIT_DIR alone) or "git-dir-work-tree" (GIT_DIR and GIT_WORK_TREE)
#   hostile-git.sh check DIR          fails when a mark was left or the repository's refs, worktrees,
#                                     log, index or status changed; then removes DIR
set -eu

cmd=$1
dir=$2
shift 2

# The repository's state: every part a stray git run would change.
state() {
  (
    unset GIT_DIR GIT_WORK_TREE
    # No optional locks: this status must not refresh the index it looks at.
    export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_OPTIONAL_LOCKS=0
    cd "$dir/foreign"
    echo "== refs"
    git for-each-ref --format='%(refname) %(objectname)'
    echo "== HEAD"
    git symbolic-ref HEAD
    echo "== worktrees"
    git worktree list --porcelain
    echo "== log"
    git log --all --format='%H %s'
    echo "== reflog"
    git reflog --all --format='%H %gs' 2>/dev/null || true
    echo "== index"
    sha256sum .git/index | cut -d' ' -f1
    echo "== status"
    git status --porcelain=v1 --untracked-files=all --ignored
    echo "== files"
    find . -path ./.git -prune -o -print | LC_ALL=C sort
  )
}

case "$cmd" in
  setup)
    rm -rf "$dir"
    mkdir -p "$dir/home/.config/git" "$dir/hooks" "$dir/marks" "$dir/foreign"
    fail="$dir/fail"
    printf '#!/bin/sh\ntouch "%s/marks/$(basename "$0")"\nexit 1\n' "$dir" >"$fail"
    chmod +x "$fail"
    for h in applypatch-msg pre-applypatch post-applypatch pre-commit pre-merge-commit prepare-commit-msg \
      commit-msg post-commit pre-rebase post-checkout post-merge pre-push pre-receive update \
      reference-transaction post-receive post-update push-to-checkout pre-auto-gc post-rewrite \
      sendemail-validate fsmonitor-watchman post-index-change; do
      ln -s "$fail" "$dir/hooks/$h"
    done
    ln -s "$fail" "$dir/gpg"
    ln -s "$fail" "$dir/fsmonitor"
    config="[commit]
	gpgSign = true
[tag]
	gpgSign = true
[gpg]
	program = $dir/gpg
[core]
	hooksPath = $dir/hooks
	autocrlf = true
	fsmonitor = $dir/fsmonitor
[merge]
	ff = only
[init]
	defaultBranch = trunk
[pull]
	rebase = true
[user]
	name = Someone Else
	email = someone@example.invalid"
    printf '%s\n' "$config" >"$dir/home/.gitconfig"
    printf '%s\n' "$config" >"$dir/system.gitconfig"
    printf '* text eol=crlf\n' >"$dir/home/.config/git/attributes"
    printf '*\n' >"$dir/home/.config/git/ignore"
    (
      unset GIT_DIR GIT_WORK_TREE
      export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
      cd "$dir/foreign"
      git init -q -b mine .
      git -c user.name=me -c user.email=me@example.invalid commit -q --allow-empty -m "my own work"
      git branch -q topic
      printf 'staged\n' >staged.txt
      git add staged.txt
      printf 'untracked\n' >untracked.txt
    )
    for h in "$dir"/hooks/*; do ln -s "$fail" "$dir/foreign/.git/hooks/$(basename "$h")"; done
    state >"$dir/before"
    ;;
  run)
    mode=$1
    shift
    case "$mode" in
      all)
        HOME="$dir/home" GIT_CONFIG_SYSTEM="$dir/system.gitconfig" GIT_DIR="$dir/foreign/.git" \
          GIT_WORK_TREE="$dir/foreign" exec env -u GIT_CONFIG_GLOBAL -u GIT_CONFIG_NOSYSTEM \
          -u XDG_CONFIG_HOME "$@"
        ;;
      git-dir) GIT_DIR="$dir/foreign/.git" exec env -u GIT_WORK_TREE "$@" ;;
      git-dir-work-tree) GIT_DIR="$dir/foreign/.git" GIT_WORK_TREE="$dir/foreign" exec "$@" ;;
      *)
        echo "hostile-git.sh: unknown mode $mode" >&2
        exit 2
        ;;
    esac
    ;;
  check)
    # Nothing set up (a failed setup fails on its own, and a repeated check finds it removed).
    if [ ! -f "$dir/before" ]; then
      echo "hostile-git.sh: nothing set up in $dir"
      exit 0
    fi
    rc=0
    if [ -n "$(ls -A "$dir/marks")" ]; then
      echo "hostile-git.sh: these ran: $(ls "$dir/marks")" >&2
      rc=1
    fi
    if ! state | diff -u "$dir/before" - >&2; then
      echo "hostile-git.sh: the foreign repository changed" >&2
      rc=1
    fi
    rm -rf "$dir"
    exit $rc
    ;;
  *)
    echo "usage: hostile-git.sh setup|run|check DIR ..." >&2
    exit 2
    ;;
esac
