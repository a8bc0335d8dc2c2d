#!/usr/bin/env bash
# `tool crypto_config` encrypting a file and printing the plain text of the
# encrypted file, against `openssl enc` doing the same on the same file
# (AES-128-CBC, the same key derivation with 100000 iterations, Base64 on one
# line; `openssl enc` has no MAC to compute or check), whole process against
# whole process, run alternately (`paired`, median of the per-pair ratios),
# at two sizes ten times apart, with how time and peak memory grow (goal:
# time linear, peak memory flat). A run whose output does not decrypt to the
# file is no run to time.
# CRYPTO_CONFIG_MIB sets the larger size (200; 1024 for the 1 GiB case),
# CRYPTO_CONFIG_PAIRS the pairs (15).
set -uo pipefail
build="${1:-build}"
vxdiag="$(cd "$build" && pwd)/vxdiag"
mib="${CRYPTO_CONFIG_MIB:-200}"
pairs="${CRYPTO_CONFIG_PAIRS:-15}"
[ -x "$vxdiag" ] || { echo "crypto_config: build vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "crypto_config: /usr/bin/time missing (package time)"; exit 0; }
command -v openssl >/dev/null || { echo "crypto_config: openssl missing"; exit 0; }
tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/growth.sh"
trap 'rm -rf "$tmp"' EXIT

key="bench-Key_1"
mkdir -p "$tmp/home"
src="$tmp/plain.yml"
ours="HOME='$tmp/home' '$vxdiag' tool crypto_config --key '$key'"
encrypt_ours="rm -f '$src.encrypted' && $ours --file '$src'"
encrypt_openssl="openssl enc -aes-128-cbc -pbkdf2 -iter 100000 -md sha256 -a -A -pass 'pass:$key' -in '$src' -out '$tmp/openssl.b64'"
decrypt_ours="$ours --encrypted_file '$src.encrypted'"
decrypt_openssl="openssl enc -d -aes-128-cbc -pbkdf2 -iter 100000 -md sha256 -a -A -pass 'pass:$key' -in '$tmp/openssl.b64'"
check() {
  eval "$encrypt_ours" >/dev/null && eval "$encrypt_openssl" || { echo "crypto_config: encryption failed"; return 1; }
  local n
  n=$(stat -c %s "$src")
  # The plain text stands after the program's first line (its version).
  eval "$decrypt_ours" >"$tmp/shown" &&
    cmp -s -i "$(head -n 1 "$tmp/shown" | wc -c):0" -n "$n" "$tmp/shown" "$src" &&
    eval "$decrypt_openssl" | cmp -s - "$src" ||
    { echo "crypto_config: a decryption does not give the file back; no figures"; return 1; }
  rm -f "$tmp/shown"
}

machine_load
declare -A enc_s dec_s enc_peak dec_peak
for size in $((mib / 10)) "$mib"; do
  # Text a configuration might hold, distinct on every line.
  awk -v n="$((size * 1048576))" 'BEGIN { for (i = 0; s < n; i++) { l = sprintf("node_%09d: {ip: 10.%d.%d.%d, password: pw-%x}\n", i, i % 251, i % 241, i % 239, i * 2654435761 % 4294967296); printf "%s", l; s += length(l) } }' |
    head -c "$((size * 1048576))" > "$src"
  echo "-- $size MiB"
  check || exit 1
  paired "crypto_config encrypt $size MiB / openssl enc" "$pairs" "$encrypt_ours" "$encrypt_openssl" || exit 1
  enc_s[$size]=$PAIRED_A
  paired "crypto_config decrypt $size MiB / openssl enc -d" "$pairs" "$decrypt_ours" "$decrypt_openssl" || exit 1
  dec_s[$size]=$PAIRED_A
  enc_peak[$size]=$(peak_mib "$encrypt_ours") || exit 1
  dec_peak[$size]=$(peak_mib "$decrypt_ours > /dev/null") || exit 1
  echo "peak memory, $size MiB: encrypt ${enc_peak[$size]} MiB (openssl $(peak_mib "$encrypt_openssl")), decrypt ${dec_peak[$size]} MiB (openssl $(peak_mib "$decrypt_openssl > /dev/null"))"
done
small=$((mib / 10))
growth "crypto_config encrypt: time (s)" "${enc_s[$small]}" "${enc_s[$mib]}" s
growth "crypto_config encrypt: peak memory (MiB)" "${enc_peak[$small]}" "${enc_peak[$mib]}" MiB
growth "crypto_config decrypt: time (s)" "${dec_s[$small]}" "${dec_s[$mib]}" s
growth "crypto_config decrypt: peak memory (MiB)" "${dec_peak[$small]}" "${dec_peak[$mib]}" MiB
