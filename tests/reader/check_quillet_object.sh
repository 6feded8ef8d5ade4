#!/usr/bin/env bash
# check_quillet_object.sh symbols <nm> <quillet.o> <sanitized 0|1>
# check_quillet_object.sh link <cc> <quillet.o> <include dir> <program.c> <work dir>
set -euo pipefail
case $1 in
symbols)
  nm=$2 object=$3 sanitized=$4
  allowed='^(fopen|fopen64|fseek|fseeko|fseeko64|ftell|ftello|ftello64|fread|fclose|malloc|free|memcpy|memset|gettimeofday|snprintf|sprintf|__snprintf_chk|__sprintf_chk|__memcpy_chk|__memset_chk|__stack_chk_fail)$'
  undefined=$("$nm" -u "$object" | awk '{print $NF}')
  [ -n "$undefined" ] || { echo "no undefined symbols found: is this the reader object?"; exit 1; }
  bad=$(echo "$undefined" | grep -Ev "$allowed" || true)
  if [ "$sanitized" = 1 ]; then
    bad=$(echo "$bad" | grep -Ev '^__(asan|ubsan|sanitizer)_' || true)
  fi
  echo "undefined symbols:" $undefined
  if [ -n "$bad" ]; then echo "not from the C library:" $bad; exit 1; fi
  ;;
link)
  cc=$2 object=$3 include=$4 program=$5 work=$6
  mkdir -p "$work"
  "$cc" -std=c99 -Wall -Wextra -Werror -I "$include" "$program" "$object" -o "$work/quillet_c_program"
  out=$("$work/quillet_c_program" "$work/quillet_c_program.xdb")
  [ "$out" = ok ] || { echo "program said: $out"; exit 1; }
  echo "plain C program linked against quillet.o and ran"
  ;;
esac
