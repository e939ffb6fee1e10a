# Argument handling shared by the scripts of this folder: sourced by them
# before they change folder, never run on its own.

# The running script's help: its leading comment, without the "# ".
print_help() {
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
}

# Prints the help and exits 0 when the first argument is -h or --help.
help_if_asked() {
  case "${1:-}" in
    -h | --help)
      print_help
      exit 0
      ;;
  esac
}

# A command line the script does not take: the message, then the help, on
# the error stream; status 2, before the script does anything.
usage_error() {
  {
    echo "$(basename "$0"): $1"
    echo
    print_help
  } >&2
  exit 2
}

# For a script that takes no argument: the help for -h or --help, status 2
# for anything else (an empty argument included).
take_no_arguments() {
  help_if_asked "$@"
  if [ "$#" -gt 0 ]; then
    usage_error "unknown argument '$1'"
  fi
}
