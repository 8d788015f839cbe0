#!/usr/bin/env bash
# trawler.exe end to end under Wine: remote-sim serves its pseudo-terminal,
# a COM port of the Wine prefix points at it, and the real exe dumps through
# it with its keys on a pipe; the console_ cases run it in a console on a
# pseudo-terminal instead, as a person at a terminal sees it. Output is
# compared with the '\r' of the Windows line endings taken out.
#
# Usage: e2e.sh CASE, with TRAWLER_EXE, STANDIN_DLL, REMOTE_SIM,
# CONSOLE_SESSION, WINE, WINEPREFIX and WORK_DIR in the environment.
set -u
case_name=${1:?usage: e2e.sh CASE}
: "${TRAWLER_EXE:?}" "${STANDIN_DLL:?}" "${REMOTE_SIM:?}" "${WINE:?}" "${WINEPREFIX:?}" "${WORK_DIR:?}"
: "${CONSOLE_SESSION:?}"
export WINEDEBUG=-all WINEPREFIX
unset TRAWLER_PORT

FRAME_PAYLOAD=63416
COM=7   # the COM port the tests link to the simulator
work=$WORK_DIR/$case_name
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1

fail() { echo "FAIL ($case_name): $*"; for f in stdout stderr sim.err standin.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }; done; exit 1; }
expect_line() { grep -qxF -- "$1" stdout || fail "no line '$1' on standard output"; }
size_of() { stat -c %s "$1"; }

make_image() { "$REMOTE_SIM" --make-image "$1" --size "$2" >/dev/null 2>&1 || fail "cannot make $1"; }

# run_dump KEYS REMOTE-SIM-ARGS...: trawler.exe [TOOL_ARGS] out.bin over
# COM$COM against the simulator; standard output in ./stdout (without '\r'),
# errors in ./stderr.
tool_args=()
run_dump() {
    local keys=$1; shift
    local started=$SECONDS
    "$REMOTE_SIM" "$@" --link "$WINEPREFIX/dosdevices/com$COM" -- \
        sh -c 'keys=$1 port=$2; shift 2; printf "$keys" | TRAWLER_PORT=$port "$@"' sh "$keys" \
        "COM$COM" "$WINE" "$TRAWLER_EXE" "${tool_args[@]}" out.bin >stdout.raw 2>stderr.raw
    status=$?
    elapsed=$((SECONDS - started))
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
}

# The summary's SHA-1 and the file both equal the image.
expect_image() {
    cmp -s out.bin "$1" || fail "out.bin differs from $1 ($(size_of out.bin) bytes)"
    local want
    want=$(sha1sum <"$1" | cut -d' ' -f1)
    expect_line ">> SHA-1: $want"
}

# write_dat FILE NAME IMAGE: a DAT with one disc of IMAGE's size and SHA-1,
# as the projects write them.
write_dat() {
    cat >"$1" <<EOF
<?xml version="1.0"?>
<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN" "http://www.logiqx.com/Dats/datafile.dtd">
<datafile>
	<header>
		<name>Hand-made</name>
		<version>7</version>
	</header>
	<game name="$2">
		<rom name="$2.iso" size="$(size_of "$3")" sha1="$(sha1sum <"$3" | cut -d' ' -f1)"/>
	</game>
</datafile>
EOF
}

# The lines --verify prints for an image before the DAT's: its size and
# fingerprints (the CRC32 from gzip's trailer, read on a little-endian host).
fingerprints() {
    echo ">> Size: $(size_of "$1") bytes"
    echo ">> CRC32: $(gzip -c <"$1" | tail -c 8 | head -c 4 | od -An -tx4 | tr -d ' ')"
    echo ">> MD5: $(md5sum <"$1" | cut -d' ' -f1)"
    echo ">> SHA-1: $(sha1sum <"$1" | cut -d' ' -f1)"
}

# expect_verify IMAGE DAT STATUS STDOUT STDERR: trawler.exe --verify IMAGE
# --dat DAT exits with STATUS and prints exactly those texts.
expect_verify() {
    "$WINE" "$TRAWLER_EXE" --verify "$1" --dat "$2" >stdout.raw 2>stderr.raw
    status=$?
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    [ "$status" = "$3" ] || fail "$1 against $2: status $status, not $3"
    [ "$(cat stdout)" = "$4" ] || fail "$1 against $2: standard output differs"
    [ "$(cat stderr)" = "$5" ] || fail "$1 against $2: standard error differs"
}

# ctrl_c_at BLOCK KEYS: trawler.exe dumps disc.img through the stand-in
# library, which holds it at the moment BLOCK names (see standin_d2xx.cpp);
# once it is held there, Ctrl+C (Wine passes SIGINT on as the console's
# Ctrl+C). The process must end by itself with a status that is not 0,
# answered by its main thread, the adapter's latency timer put back and the
# adapter closed, and the file must hold exactly the payloads whose 0xF0
# went out, those of the image's start.
ctrl_c_at() {
    local block=$1 keys=$2
    rm -rf app standin.log out.bin out.bin.log keys
    mkdir app && cp "$TRAWLER_EXE" "$STANDIN_DLL" app/ || fail "cannot copy the exe and library"
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -q >sim.out 2>sim.err &
    local sim=$!
    for _ in $(seq 50); do [ -s sim.out ] && break; sleep 0.1; done
    mkfifo keys
    TRAWLER_STANDIN_PORT=COM$COM TRAWLER_STANDIN_LOG=$work/standin.log TRAWLER_STANDIN_BLOCK=$block \
        "$WINE" app/$(basename "$TRAWLER_EXE") out.bin <keys >stdout.raw 2>stderr.raw &
    local tool=$!
    exec 3>keys
    printf "$keys" >&3
    for _ in $(seq 300); do grep -q '^blocked' standin.log 2>/dev/null && break; sleep 0.1; done
    grep -q '^blocked' standin.log 2>/dev/null || { kill -KILL "$tool"; kill "$sim"; fail "$block: never held"; }
    kill -INT "$tool"
    local ended=no
    for _ in $(seq 150); do kill -0 "$tool" 2>/dev/null || { ended=yes; break; }; sleep 0.1; done
    [ "$ended" = yes ] || kill -KILL "$tool"
    wait "$tool"
    status=$?
    exec 3>&-
    kill "$sim"; wait "$sim" 2>/dev/null
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    [ "$ended" = yes ] || fail "$block: still running 15 s after Ctrl+C"
    [ "$status" != 0 ] || fail "$block: ended with status 0"
    ! grep -q 'did not answer' stderr || fail "$block: the handler had to end it"
    [ "$(tr -d '\r' <standin.log | tail -n 2 | tr '\n' ' ')" = "latency 16 close " ] ||
        fail "$block: latency timer not put back or adapter not closed: $(tr '\n' ';' <standin.log)"
    local acks
    acks=$(grep -c '^ack' standin.log)
    local size=0
    [ -e out.bin ] && size=$(size_of out.bin)
    [ "$size" = $((acks * FRAME_PAYLOAD)) ] ||
        fail "$block: file holds $size bytes after $acks payloads acknowledged"
    [ "$size" = 0 ] || cmp -s -n "$size" out.bin disc.img || fail "$block: the file is not the image's start"
    echo "$block: status $status, $acks payloads acknowledged and kept"
}

# In a console, as Windows users run it: trawler.exe with its standard input,
# output and error on a pseudo-terminal (console-session), where Wine runs it
# in its console on that terminal. What the terminal receives, with Wine's
# cursor moves and erasing taken out and each line's trailing blanks (which
# Wine's console does not draw), is what a person sees: it goes to ./screen.
# The terminal is UTF-8 (LC_ALL): Wine writes the console's text to it in
# the locale's character set.
console() {
    LC_ALL=C.UTF-8 "$CONSOLE_SESSION" --raw screen.raw --text screen.txt "$@"
    status=$?
    sed 's/[[:space:]]*$//' screen.txt >screen
}
# What trawler.exe writes through pipes (standard output, then error) for the
# same arguments, with the '\r' of the line ends and trailing blanks out.
piped() {
    "$WINE" "$TRAWLER_EXE" "$@" >piped.raw 2>&1 </dev/null
    piped_status=$?
    tr -d '\r' <piped.raw | sed 's/[[:space:]]*$//' >piped
}
# Keys typed in Wine's console on a terminal, as that console reads them:
# it takes a lone Esc (the last byte of a read) for the start of an escape
# sequence and makes it a key without a character, which the console's key
# read never reports; two Escs typed at once come as Alt+Esc, the character
# 27, which is the menu's Esc. The closing "Press any key" takes one more key.
ESC='\e\e'
MENU_END='ESC -> Exit!'

case $case_name in
console_version_and_help)
    # The version, the help and a usage error appear in the console, exactly
    # as they come through a pipe, with the same statuses.
    for args in --version --help --bogus; do
        console -- "$WINE" "$TRAWLER_EXE" $args
        piped $args
        [ "$status" = "$piped_status" ] || fail "$args: status $status in the console, $piped_status piped"
        [ -s screen ] || fail "$args: nothing appeared in the console"
        cmp -s screen piped || fail "$args: the console shows other text: $(diff screen piped | head -n 20)"
    done
    ;;
console_dump_and_esc)
    # The menu; an arrow key (two codes: two passes of an unknown key) and
    # 'z' (Wine's _kbhit sees only keys with a character: the arrow is read
    # once one follows); '4' dumping through the COM port from the
    # simulator, the summary with its fingerprints, the menu again, Esc and
    # the closing pause: status 0, the image exact, and the console shows
    # the text that the same session shows through pipes (but for the time
    # taken, and the progress in place), where two keys stand for the arrow's
    # two codes.
    make_image disc.img 4M
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
        env TRAWLER_PORT=COM$COM "$CONSOLE_SESSION" --raw screen.raw --text screen.txt \
        --await "$MENU_END" --type '\e[Az' --await '>> Unknown Key!' --await '>> Unknown Key!' \
        --await '>> Unknown Key!' --await "$MENU_END" --type 4 --await '>> Dumping done!' \
        --await "$MENU_END" \
        --type "$ESC" --await 'Press any key to continue . . .' --type x \
        -- env LC_ALL=C.UTF-8 "$WINE" "$TRAWLER_EXE" out.bin 2>sim.err
    status=$?
    sed 's/[[:space:]]*$//' screen.txt >screen
    [ "$status" = 0 ] || fail "status $status"
    cmp -s out.bin disc.img || fail "out.bin differs from disc.img ($(size_of out.bin) bytes)"
    fingerprints disc.img | tail -n 3 >want
    grep -qxF -f want screen && [ "$(grep -cxF -f want screen)" = 3 ] ||
        fail "the console does not show the image's fingerprints"
    grep -qx '>> End frame: received' screen || fail "no end frame in the console"
    [ "$(grep -c "^>> 8 -> Return to Loader; $MENU_END\$" screen)" = 5 ] || fail "not five menus in the console"
    [ "$(tail -n 1 screen)" = 'Press any key to continue . . .' ] || fail "the pause is not last"
    grep -q $'^ended: end frame\r$' out.bin.log || fail "record without the end frame"
    mv out.bin console.bin && rm -f out.bin.log
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
        sh -c 'printf "xyz4\033x" | TRAWLER_PORT=$1 "$2" "$3" out.bin 2>&1' sh "COM$COM" "$WINE" \
        "$TRAWLER_EXE" >piped.raw 2>sim.err
    tr -d '\r' <piped.raw | sed 's/[[:space:]]*$//' >piped
    # In the console each progress line takes the place of the one before it
    # (a carriage return, which the session's text leaves out): one line on
    # the screen, where the pipes have a line per frame.
    [ "$(grep -c '^>> MB received: ' screen)" = 1 ] || fail "the console's progress is not in place"
    grep -v '^>> Time: ' screen >screen.untimed
    grep -v '^>> Time: ' piped | awk '/^>> MB received: [0-9]+!$/ { joined = joined $0; next }
        { if (joined != "") print joined; joined = ""; print }' >piped.untimed
    cmp -s screen.untimed piped.untimed ||
        fail "the console shows other text than the pipes: $(diff screen.untimed piped.untimed | head -n 20)"
    ;;
console_ctrl_c_mid_dump)
    # Ctrl+C typed as the terminal's interrupt character in the middle of a
    # paced dump into a file named in Japanese and Polish: the process ends
    # by it (0xC000013A, of which Wine's exit status is the low byte, 58),
    # the image holds exactly the payloads the simulator saw acknowledged,
    # the record says so, and the last words reached the console before the
    # end: the interruption, with the file's name as it is.
    make_image disc.img 8M
    name='łódź ディスク.bin'
    "$REMOTE_SIM" --image disc.img --pace 1M,16 --link "$WINEPREFIX/dosdevices/com$COM" -- \
        env TRAWLER_PORT=COM$COM "$CONSOLE_SESSION" --raw screen.raw --text screen.txt \
        --await "$MENU_END" --type 4 --await '>> MB received: 1!' --type '\x03' \
        -- env LC_ALL=C.UTF-8 "$WINE" "$TRAWLER_EXE" "$name" 2>sim.err
    status=$?
    sed 's/[[:space:]]*$//' screen.txt >screen
    [ "$status" = 58 ] || fail "status $status, not 58 (0xC000013A)"
    acked=$(sed -n 's/.*payload acknowledged \([0-9]*\) bytes.*/\1/p' sim.err)
    [ -n "$acked" ] && [ "$acked" -gt 0 ] || fail "the simulator saw no payload acknowledged"
    [ "$(size_of "$name")" = "$acked" ] || fail "the file holds $(size_of "$name") bytes, $acked were acknowledged"
    cmp -s -n "$acked" "$name" disc.img || fail "the file is not the image's start"
    grep -q $'^ended: interrupted\r$' "$name.log" || fail "the record does not say interrupted"
    grep -q $'^bytes: '"$acked"$'\r$' "$name.log" || fail "the record's bytes are not $acked"
    grep -qF "trawler: interrupted: $acked bytes of this dump saved in $name " screen ||
        fail "the interruption did not reach the console"
    echo "Ctrl+C after $acked bytes acknowledged"
    ;;
console_unicode_names)
    # Names in Japanese and Polish in the console: an image checked, one
    # missing, and a wildcard that matches nothing, on standard output and
    # error; the UTF-8 the terminal receives is exactly these texts.
    make_image 'ディスク łódź.iso' 1M
    console -- "$WINE" "$TRAWLER_EXE" --verify 'ディスク łódź.iso' 'żółw.iso' 'źdźbło*.iso'
    [ "$status" = 2 ] || fail "status $status, not 2"
    want="$(printf '%s\n' '>> Image: ディスク łódź.iso'; fingerprints 'ディスク łódź.iso'
        printf '%s\n' '>> Image: żółw.iso' 'trawler: żółw.iso: No such file or directory' \
            '>> Image: źdźbło*.iso' 'trawler: no file matches źdźbło*.iso')"
    [ "$(cat screen)" = "$want" ] || fail "the console shows: $(diff <(echo "$want") screen)"
    ;;
ctrl_c_before_ack | ctrl_c_during_ack | ctrl_c_in_long_read)
    # Each moment a few times, at different frames.
    make_image disc.img 1M
    kind=${case_name#ctrl_c_}
    block=$(case $kind in before_ack) echo ack-before ;; during_ack) echo ack-during ;; *) echo read ;; esac)
    for n in 1 3 6; do ctrl_c_at "$block:$n" 4; done
    ;;
ctrl_c_in_reply_wait)
    make_image disc.img 1M
    for key in 1 3 4; do ctrl_c_at reply "$key"; done
    ;;
whole_dump)
    make_image disc.img 8M
    run_dump '4\033x' --image disc.img
    [ "$status" = 0 ] || fail "status $status"
    expect_image disc.img
    expect_line ">> End frame: received"
    expect_line "Press any key to continue . . ."
    # Console text and the record beside the image have Windows line endings.
    grep -q $'>> Dumping done!\r$' stdout.raw || fail "standard output without CRLF"
    grep -q $'^ended: end frame\r$' out.bin.log || fail "record without CRLF or end frame"
    grep -q $'^synced: yes\r$' out.bin.log || fail "the image was not synced to the disk"
    grep -qE '^dump: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [+-][0-9]{4}'$'\r$' out.bin.log ||
        fail "record's date without a numeric UTC offset"
    grep -qx 'trawler: using COM7' stderr || fail "port not named on standard error"
    ;;
resent_frame)
    make_image disc.img 1M
    run_dump '4\033x' --image disc.img --fault bad-b,frame=3
    expect_image disc.img
    grep -q '^>> Checkbyte Error' stdout || fail "no check byte error"
    grep -q 'sent again: 1$' stdout || fail "summary does not count the frame sent again"
    ;;
stalled_link)
    make_image disc.img 1M
    run_dump '4\033x' --image disc.img --fault silence,frame=2
    expect_line "Error: Dump incomplete, no end frame came: $((2 * FRAME_PAYLOAD)) bytes saved"
    [ "$(size_of out.bin)" = $((2 * FRAME_PAYLOAD)) ] || fail "file holds $(size_of out.bin) bytes"
    # The dump gives up after 10 s without a whole frame, not sooner.
    [ "$elapsed" -ge 10 ] || fail "gave up after $elapsed s"
    ;;
hang_up)
    make_image disc.img 1M
    run_dump '4\033x' --image disc.img --fault hangup,frame=2
    expect_line "Error: Read Error. Closing"
    expect_line "Error: Dump incomplete, no end frame came: $((2 * FRAME_PAYLOAD)) bytes saved"
    [ "$(size_of out.bin)" = $((2 * FRAME_PAYLOAD)) ] || fail "file holds $(size_of out.bin) bytes"
    [ "$elapsed" -lt 10 ] || fail "the hang-up was noticed only after $elapsed s, as a stall"
    ;;
write_fails_beyond_2gib)
    # A sparse image of 2 GiB and 1 MiB already holds an earlier dump; a
    # file-size limit lets two more frames in and fails the third partway.
    # The partial frame must be cut back off at its 64-bit offset.
    make_image disc.img 1M
    truncate -s 2049M out.bin || fail "no sparse file"
    start=$(size_of out.bin)
    limit_blocks=$(((start + 2 * FRAME_PAYLOAD + 1000) / 1024))
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -q >sim.out 2>sim.err &
    sim=$!
    for _ in $(seq 50); do [ -s sim.out ] && break; sleep 0.1; done
    # The limit's signal is ignored (inherited through exec), so that the
    # write fails instead of the process ending.
    ( trap '' XFSZ; ulimit -f "$limit_blocks"
      { printf 4; sleep 8; printf '\033x'; } |
          TRAWLER_PORT=COM$COM "$WINE" "$TRAWLER_EXE" out.bin >stdout.raw 2>stderr ) &
    tool=$!
    for _ in $(seq 60); do grep -q 'Problem writing file' stdout.raw 2>/dev/null && break; sleep 0.1; done
    sleep 1.5   # a resend or two, then the link goes
    kill "$sim"
    wait "$tool"
    wait "$sim" 2>/dev/null
    tr -d '\r' <stdout.raw >stdout
    expect_line "Error: Problem writing file"
    [ "$(size_of out.bin)" = $((start + 2 * FRAME_PAYLOAD)) ] ||
        fail "file holds $(size_of out.bin) bytes, not $((start + 2 * FRAME_PAYLOAD))"
    grep -q "^offset: $start"$'\r$' out.bin.log || fail "record's offset is not $start"
    expect_line ">> Saved: $((2 * FRAME_PAYLOAD)) bytes; frames accepted: 2, sent again: $(grep -c '^Error: Problem writing file' stdout)"
    ;;
library_loaded_at_run_time)
    # The stand-in library beside the exe carries a whole dump over the COM
    # port it is told; TRAWLER_PORT is not set.
    mkdir app && cp "$TRAWLER_EXE" "$STANDIN_DLL" app/ || fail "cannot copy the exe and library"
    make_image disc.img 4M
    TRAWLER_EXE=$work/app/$(basename "$TRAWLER_EXE")
    export TRAWLER_STANDIN_PORT=COM$COM TRAWLER_STANDIN_LOG=$work/standin.log
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
        sh -c 'printf "4\033x" | env -u TRAWLER_PORT "$1" "$2" out.bin' sh "$WINE" "$TRAWLER_EXE" \
        >stdout.raw 2>stderr.raw
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    expect_image disc.img
    grep -qx 'trawler: using ftd2xx DODORAR0' stderr || fail "the library was not used"
    # The adapters listed (one), opened by serial number, the shortest
    # latency timer asked for, the library's own put back before the close.
    [ "$(tr -d '\r' <standin.log)" = "$(printf 'list\nopen DODORAR0 1\nlatency 1\nlatency 16\nclose')" ] ||
        fail "library calls: $(tr '\n' ';' <standin.log)"
    ;;
latency_2ms_where_1ms_refused)
    # A driver that refuses a 1 ms latency timer is asked for 2 ms; standard
    # error says what was set, and the library's own is put back at the end.
    mkdir app && cp "$TRAWLER_EXE" "$STANDIN_DLL" app/ || fail "cannot copy the exe and library"
    make_image disc.img 1M
    TRAWLER_EXE=$work/app/$(basename "$TRAWLER_EXE")
    export TRAWLER_STANDIN_PORT=COM$COM TRAWLER_STANDIN_LOG=$work/standin.log TRAWLER_STANDIN_REFUSE_1MS=1
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
        sh -c 'printf "4\033x" | env -u TRAWLER_PORT "$1" "$2" out.bin' sh "$WINE" "$TRAWLER_EXE" \
        >stdout.raw 2>stderr.raw
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    expect_image disc.img
    [ "$(tr -d '\r' <standin.log)" = "$(printf 'list\nopen DODORAR0 1\nlatency 1 refused\nlatency 2\nlatency 16\nclose')" ] ||
        fail "library calls: $(tr '\n' ';' <standin.log)"
    grep -qx 'trawler: ftd2xx DODORAR0: latency timer: 2 ms (was 16 ms)' stderr ||
        fail "standard error does not say what was set"
    ;;
unicode_names)
    # Names outside any ANSI code page, and a path longer than Windows' 260
    # characters, for the image, its record and the DAT (given with --dat,
    # or in TRAWLER_DAT for the second): each is exactly that file.
    make_image disc.img 1M
    long=$work/$(printf 'a%.0s' $(seq 90))/$(printf 'b%.0s' $(seq 90))/$(printf 'c%.0s' $(seq 90))
    mkdir -p "$long" 'フォルダ' || fail "cannot make the folders"
    for name in 'ディスク.iso' 'łódź.bin' 'フォルダ/łódź.bin' "$long/żółw ディスク.bin"; do
        rm -f -- "$name" "$name.log"
        dat=${name%.*}.dat
        write_dat "$dat" "Sample Disc" disc.img
        # An absolute path as Windows has it: drive Z: is the Linux root.
        win_name=$name win_dat=$dat
        case $name in /*)
            win_name=Z:$(printf '%s' "$name" | tr / '\\')
            win_dat=Z:$(printf '%s' "$dat" | tr / '\\') ;;
        esac
        dat_args=(--dat "$win_dat") dat_env=
        [ "$name" = 'łódź.bin' ] && dat_args=() dat_env=$win_dat
        "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
            sh -c 'keys=$1; shift; printf "$keys" | "$@"' sh '4\033x' \
            env TRAWLER_PORT=COM$COM TRAWLER_DAT="$dat_env" \
            "$WINE" "$TRAWLER_EXE" "${dat_args[@]}" "$win_name" >stdout.raw 2>stderr.raw
        status=$?
        tr -d '\r' <stdout.raw >stdout
        tr -d '\r' <stderr.raw >stderr
        [ "$status" = 0 ] || fail "$name: status $status"
        cmp -s -- "$name" disc.img || fail "$name: not the image"
        grep -q $'^verdict: verified: Sample Disc\r$' "$name.log" || fail "$name: no record beside it"
        expect_line ">> DAT: verified: Sample Disc"
        # The image's folder, whatever its name, is found and writable.
        ! grep -q 'cannot be created' stderr || fail "$name: its folder was not found: $(cat stderr)"
        [ "$(ls | grep -c '\.log$')" -le 2 ] || fail "$name: a record under another name: $(ls)"
    done
    # "/?" is how Windows asks for help; it is no file name.
    "$WINE" "$TRAWLER_EXE" '/?' >stdout.raw 2>stderr.raw
    status=$?
    tr -d '\r' <stdout.raw >stdout
    [ "$status" = 0 ] && head -n 1 stdout | grep -q '^trawler receives' || fail "/? gave no help"
    [ ! -e '/?' ] && [ ! -e '?' ] || fail "/? was taken for a file"
    ;;
ctrl_c_mid_dump)
    # Ctrl+C (Wine passes SIGINT on as the console's Ctrl+C) in the middle of
    # a paced dump through the stand-in library: the process ends, not with
    # status 0, the library's latency timer is put back and the adapter
    # closed, and the file holds whole payloads, every one that was saved.
    mkdir app && cp "$TRAWLER_EXE" "$STANDIN_DLL" app/ || fail "cannot copy the exe and library"
    export TRAWLER_STANDIN_PORT=COM$COM TRAWLER_STANDIN_LOG=$work/standin.log
    "$REMOTE_SIM" --sample 8M --pace 1M,16 --link "$WINEPREFIX/dosdevices/com$COM" -q \
        >sim.out 2>sim.err &
    sim=$!
    for _ in $(seq 50); do [ -s sim.out ] && break; sleep 0.1; done
    mkfifo keys
    "$WINE" app/$(basename "$TRAWLER_EXE") out.bin <keys >stdout.raw 2>stderr.raw &
    tool=$!
    exec 3>keys
    printf 4 >&3
    for _ in $(seq 100); do [ "$(size_of out.bin 2>/dev/null || echo 0)" -gt 500000 ] && break; sleep 0.1; done
    kill -INT "$tool"
    for _ in $(seq 50); do kill -0 "$tool" 2>/dev/null || break; sleep 0.1; done
    ended=yes
    kill -0 "$tool" 2>/dev/null && { ended=no; kill -KILL "$tool"; }
    wait "$tool"
    status=$?
    exec 3>&-
    kill "$sim"; wait "$sim" 2>/dev/null
    tr -d '\r' <stdout.raw >stdout
    [ "$ended" = yes ] || fail "still running 5 s after Ctrl+C"
    # A script sees an interrupted dump as interrupted.
    [ "$status" != 0 ] || fail "ended with status 0"
    [ "$(tr -d '\r' <standin.log | tail -n 2 | tr '\n' ' ')" = "latency 16 close " ] ||
        fail "latency timer not put back or adapter not closed: $(tr '\n' ';' <standin.log)"
    saved=$(grep -c '^>> MB received' stdout)
    [ "$saved" -gt 0 ] && [ "$(size_of out.bin)" = $((saved * FRAME_PAYLOAD)) ] ||
        fail "file holds $(size_of out.bin) bytes after $saved frames saved"
    ;;
several_adapters)
    # The library lists two adapters with the same serial number (one the
    # first channel of a two-channel chip), that chip's second channel,
    # another device, and a device open in another program: --list shows the
    # adapters and the one held; without a port the tool opens none; --port
    # with a location opens that adapter by location and dumps from it.
    mkdir app && cp "$TRAWLER_EXE" "$STANDIN_DLL" app/ || fail "cannot copy the exe and library"
    make_image disc.img 1M
    TRAWLER_EXE=$work/app/$(basename "$TRAWLER_EXE")
    export TRAWLER_STANDIN_LOG=$work/standin.log
    export TRAWLER_STANDIN_DEVICES="2113 DODORAR0 COM9;2114 DODORAR0A COM$COM;2115 DODORAR0B -;2116 OTHER -;2117 - -"
    printf x | env -u TRAWLER_PORT "$WINE" "$TRAWLER_EXE" --list >stdout.raw 2>stderr.raw
    status=$?
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    [ $status = 0 ] || fail "--list ended with $status"
    [ "$(cat stdout)" = "$(printf '0x2113  free\n0x2114  free\n0x2117  held')" ] ||
        fail "--list printed: $(cat stdout)"
    grep -q '^open' standin.log && fail "--list opened a device"

    rm -f standin.log
    printf '4\033x' | env -u TRAWLER_PORT "$WINE" "$TRAWLER_EXE" out.bin >stdout.raw 2>stderr.raw
    status=$?
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    [ $status = 1 ] || fail "without a port the tool ended with $status, not 1"
    [ "$(cat stdout)" = "Error: Couldn't connect to USB Ulvo. Please check Installation" ] ||
        fail "without a port, standard output: $(cat stdout)"
    grep -q '3 adapters are attached; choose one with --port' stderr &&
        grep -qx '  0x2114  free' stderr || fail "without a port, standard error does not list them"
    grep -q '^open' standin.log && fail "without a port a device was opened"
    [ ! -e out.bin ] || fail "without a port an output file was made"

    rm -f standin.log
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
        sh -c 'printf "4\033x" | env -u TRAWLER_PORT "$1" "$2" --port 0x2114 out.bin' sh "$WINE" \
        "$TRAWLER_EXE" >stdout.raw 2>stderr.raw
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    expect_image disc.img
    grep -qx 'trawler: using ftd2xx at 0x2114' stderr || fail "the adapter at 0x2114 was not used"
    [ "$(tr -d '\r' <standin.log | grep '^open')" = "open 0x2114 4" ] ||
        fail "library calls: $(tr '\n' ';' <standin.log)"
    ;;
no_library)
    # No library beside the exe nor in System32, no TRAWLER_PORT: the connect
    # error at once. A library in the current folder is never loaded.
    mkdir app && cp "$TRAWLER_EXE" app/ && cp "$STANDIN_DLL" . || fail "cannot copy"
    export TRAWLER_STANDIN_LOG=$work/standin.log
    started=$SECONDS
    printf x | "$WINE" app/$(basename "$TRAWLER_EXE") out.bin >stdout.raw 2>stderr
    elapsed=$((SECONDS - started))
    tr -d '\r' <stdout.raw >stdout
    [ "$(cat stdout)" = "Error: Couldn't connect to USB Ulvo. Please check Installation" ] ||
        fail "standard output: $(cat stdout)"
    grep -q 'ftd2xx.dll' stderr && grep -q 'TRAWLER_PORT=COMn' stderr ||
        fail "standard error does not say what is missing"
    [ ! -e standin.log ] || fail "the library in the current folder was loaded"
    [ ! -e out.bin ] || fail "an output file was made"
    echo "connect error after $elapsed s"
    ;;
verify_against_dat)
    # An image on disk judged through the XmlLite reader: the one the DAT
    # lists, a copy with one bit changed, and a DAT that is not well formed.
    make_image disc.img 2M
    cp disc.img damaged.img
    byte=$(od -An -tu1 -j 123456 -N 1 disc.img | tr -d ' ')
    printf "\\$(printf %03o $((byte ^ 1)))" | dd of=damaged.img bs=1 seek=123456 conv=notrunc 2>/dev/null
    cmp -s disc.img damaged.img && fail "the copy was not damaged"
    write_dat sample.dat "Sample Disc" disc.img
    printf '<?xml version="1.0"?>\n<datafile>\n  <game name="x">\n</datafile>\n' >bad.dat
    expect_verify disc.img sample.dat 0 "$(fingerprints disc.img; echo '>> DAT: verified: Sample Disc')" ""
    expect_verify damaged.img sample.dat 1 "$(fingerprints damaged.img
        echo '>> DAT: no match; same size as Sample Disc, but the fingerprints differ')" ""
    expect_verify disc.img bad.dat 2 "" "trawler: bad.dat: line 4: mismatched tag"
    # A folder of DATs: the DAT in its subfolder read, the broken one told
    # and left out, a file that is not a DAT counted.
    mkdir -p dats/sub && cp sample.dat dats/sub/ && cp bad.dat dats/ && echo notes >dats/readme.txt
    expect_verify disc.img dats 0 "$(fingerprints disc.img; echo '>> DAT: verified: Sample Disc')" \
        "trawler: dats\\bad.dat: line 4: mismatched tag; left out
trawler: dats: 1 file left out: not .dat, .xml, .zip or .gz"
    ;;
verify_wildcards)
    # cmd.exe hands "*.iso" over as it is: trawler.exe expands it in the
    # images' names, wide names included, in order; not in a DAT's name.
    make_image b.iso 1M
    make_image "disc é.iso" 2M
    make_image "ディスク.iso" 3M
    make_image notes.txt 1M
    mkdir sub && make_image sub/x.iso 1M
    want=""
    for name in b.iso "disc é.iso" "ディスク.iso"; do
        want+=">> Image: $name"$'\n'"$(fingerprints "$name")"$'\n'
    done
    "$WINE" "$TRAWLER_EXE" --verify '*.iso' >stdout.raw 2>stderr.raw
    status=$?
    tr -d '\r' <stdout.raw >stdout
    [ "$status" = 1 ] || fail "*.iso: status $status, not 1"
    [ "$(cat stdout)" = "${want%$'\n'}" ] || fail "*.iso: standard output differs"
    tr -d '\r' <stderr.raw >stderr
    [ "$(cat stderr)" = 'trawler: no DAT given, so only the fingerprints were made; status 1 means "not checked" (--dat DAT checks them)' ] ||
        fail "*.iso: standard error: $(cat stderr)"
    # In a folder, and one pattern that matches nothing, kept as it is.
    "$WINE" "$TRAWLER_EXE" --verify 'sub\*.iso' 'none*.iso' >stdout.raw 2>stderr.raw
    status=$?
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    [ "$status" = 2 ] || fail "sub\\*.iso none*.iso: status $status, not 2"
    [ "$(cat stdout)" = ">> Image: sub\x.iso"$'\n'"$(fingerprints sub/x.iso)"$'\n'">> Image: none*.iso" ] ||
        fail "sub\\*.iso none*.iso: standard output differs"
    [ "$(cat stderr)" = 'trawler: no file matches none*.iso' ] || fail "none*.iso: standard error: $(cat stderr)"
    # A DAT's name is not expanded, though a file matches it.
    write_dat sample.dat "Sample Disc" b.iso
    "$WINE" "$TRAWLER_EXE" --verify b.iso --dat '*.dat' >stdout.raw 2>stderr.raw
    status=$?
    [ "$status" = 2 ] || fail "--dat *.dat: status $status, not 2"
    [ ! -s stdout.raw ] || fail "--dat *.dat: the image was checked"
    grep -q 'trawler: \*\.dat: ' stderr.raw || fail "--dat *.dat: the DAT's name was expanded"
    ;;
dump_with_dat)
    # A whole dump through the COM port, judged against a DAT of its image.
    make_image disc.img 4M
    write_dat sample.dat "Sample Disc" disc.img
    tool_args=(--dat sample.dat)
    run_dump '4\033x' --image disc.img
    [ "$status" = 0 ] || fail "status $status"
    expect_image disc.img
    expect_line ">> DAT: verified: Sample Disc"
    grep -q $'^dat: Hand-made, version 7\r$' out.bin.log || fail "record without the DAT"
    grep -q $'^verdict: verified: Sample Disc\r$' out.bin.log || fail "record without the verdict"
    ;;
one_writer_per_image)
    # A session holds its image from start-up: a second trawler.exe on the
    # same file refuses at once with status 1, before any adapter, and
    # writes nothing; the first then dumps as if alone. An image made at
    # start-up and never written to is gone at the end.
    make_image disc.img 1M
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -q >sim.out 2>sim.err &
    sim=$!
    for _ in $(seq 50); do [ -s sim.out ] && break; sleep 0.1; done
    mkfifo keys
    TRAWLER_PORT=COM$COM "$WINE" "$TRAWLER_EXE" out.bin <keys >stdout.raw 2>stderr.raw &
    tool=$!
    exec 3>keys
    for _ in $(seq 300); do grep -q 'ESC -> Exit' stdout.raw 2>/dev/null && break; sleep 0.1; done
    grep -q 'ESC -> Exit' stdout.raw || { kill -KILL "$tool"; kill "$sim"; fail "the first session shows no menu"; }
    TRAWLER_PORT=COM8 "$WINE" "$TRAWLER_EXE" out.bin </dev/null >second.out 2>second.raw
    second=$?
    tr -d '\r' <second.raw >second.err
    printf '4\033x' >&3
    exec 3>&-
    wait "$tool"
    status=$?
    kill "$sim"; wait "$sim" 2>/dev/null
    tr -d '\r' <stdout.raw >stdout
    tr -d '\r' <stderr.raw >stderr
    [ "$second" = 1 ] || fail "the second session ended with $second: $(cat second.err)"
    [ ! -s second.out ] || fail "the second session printed: $(cat second.out)"
    [ "$(cat second.err)" = "trawler: out.bin: is already being written by another program; each console needs an image of its own" ] ||
        fail "the second session said: $(cat second.err)"
    [ "$status" = 0 ] || fail "the first session ended with $status"
    expect_image disc.img
    [ "$(grep -c '^dump: ' out.bin.log)" = 1 ] || fail "the record holds $(grep -c '^dump: ' out.bin.log) dumps"
    # Esc at once: the image made at start-up goes again.
    "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
        sh -c 'printf "\033x" | TRAWLER_PORT=COM$1 "$2" "$3" fresh.bin' sh "$COM" "$WINE" "$TRAWLER_EXE" \
        >stdout.raw 2>stderr.raw || fail "Esc at the menu: status $?"
    [ ! -e fresh.bin ] || fail "an image never written to was left behind"
    ;;
refused_at_start)
    # A FILE that cannot be written at start-up: the reason, status 2, and
    # no adapter used (none is attached here; that would be status 1).
    mkdir adir
    for name in missing/out.bin adir; do
        TRAWLER_PORT=COM8 "$WINE" "$TRAWLER_EXE" "$name" </dev/null >stdout.raw 2>stderr.raw
        status=$?
        tr -d '\r' <stderr.raw >stderr
        reason=$( [ "$name" = adir ] && echo 'Is a directory' || echo 'No such file or directory')
        [ "$status" = 2 ] || fail "$name: status $status: $(cat stderr)"
        [ ! -s stdout.raw ] || fail "$name: printed $(cat stdout.raw)"
        [ "$(cat stderr)" = "trawler: $name: cannot be written: $reason" ] || fail "$name: said $(cat stderr)"
    done
    [ ! -e missing ] && [ -d adir ] || fail "something was made"
    ;;
end_of_input_ends_the_menu)
    # Keys on a pipe that ends without Esc: the end of input ends the menu
    # loop as Esc would, and the closing pause, and the tool ends with 0.
    # A loop that does not end is stopped after 10 s and fails the case.
    make_image disc.img 1M
    for keys in '' '3' '1\n'; do
        started=$SECONDS
        "$REMOTE_SIM" --image disc.img --link "$WINEPREFIX/dosdevices/com$COM" -- \
            sh -c 'printf "$1" | TRAWLER_PORT=COM$2 timeout -k 5 10 "$3" "$4" out.bin' sh \
            "$keys" "$COM" "$WINE" "$TRAWLER_EXE" >stdout.raw 2>stderr.raw
        status=$?
        elapsed=$((SECONDS - started))
        tr -d '\r' <stdout.raw >stdout
        [ "$elapsed" -lt 10 ] || fail "keys '$keys': still running after $elapsed s"
        [ "$status" = 0 ] || fail "keys '$keys': status $status"
        menus=$(grep -c '^>> 8 -> Return to Loader; ESC -> Exit!$' stdout)
        want=$(( ${#keys} == 0 ? 1 : ${#keys} == 1 ? 2 : 3 ))
        [ "$menus" = "$want" ] || fail "keys '$keys': $menus menus, not $want"
        [ "$(grep -c '^Press any key to continue . . .$' stdout)" = 1 ] || fail "keys '$keys': no single pause"
        [ "$(tail -n 1 stdout)" = "Press any key to continue . . ." ] || fail "keys '$keys': the pause is not last"
    done
    ;;
*)
    echo "unknown case $case_name"; exit 2 ;;
esac
echo "ok ($case_name, ${elapsed:-0} s)"
