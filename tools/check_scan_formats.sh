#!/usr/bin/env bash
# Refuses a "%s" without a width in any scan format of the driver's sources: the scanner stores
# such a string up to the next white space, however long, so every scan inside the driver gives
# "%s" a width one below its buffer. Arguments: the folders (or files) to look through.
# Reads each call of sscanf or vsscanf up to its ';' and checks the string literals in it.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 DIR|FILE..." >&2; exit 2; }
find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 | xargs -0 perl -0777 -ne '
  my $file = $ARGV;
  my $text = $_;
  while ($text =~ /\b(v?sscanf)\s*\(([^;]*);/g) {
    my ($call, $args, $at) = ($1, $2, $-[0]);
    my $format = "";
    $format .= $1 while $args =~ /"((?:[^"\\]|\\.)*)"/g;
    # Conversions in order, so that "%%s" is a percent sign and an s.
    while ($format =~ /%(%|(\*)?(\d*)[hlLZz]?(.))/g) {
      next if $1 eq "%";
      if ($4 eq "s" && !defined $2 && $3 eq "") {
        my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
        print "$file:$line: $call format \"$format\" has a \"%s\" without a width\n";
        $bad = 1;
      }
    }
  }
  END { exit($bad ? 1 : 0) }
' && echo "every scan format bounds its strings"
