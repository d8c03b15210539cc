# The one-line files as the programs read and write them, for the maintainer
# scripts: the rule by which the launcher tells a teacher address from no
# address (the config script and the postinst), and the write in place
# (the student's postinst and the teacher's prerm). debian/rules puts this
# file where they say #ADDRESS_RULE#.
#
# The value of a text is what the launcher's one-line read gives: the first
# line (up to a line feed or a carriage return) of the UTF-8 text, without
# the Unicode white space around it (no-break spaces included) and without
# stray byte-order marks there. The launcher takes a value of 5 code points
# or fewer as no address. The counting is perl's: perl-base is essential on
# every Debian system, and perl counts code points and knows Unicode white
# space as the launcher does; the POSIX tools count bytes and, in the C
# locale, know ASCII white space only.
# address_value: writes the value of the text on standard input to standard
# output. Exit status 0 when the launcher takes it as an address, 1 when it
# takes it as no address (5 code points or fewer), 2 when the launcher cannot
# read the text at all (not UTF-8, or a NUL byte in the first line).
address_value() {
    perl -e '
        binmode STDIN;
        binmode STDOUT;
        local $/;
        my $text = <STDIN> // "";
        # What perl takes as UTF-8 also holds surrogates and code points
        # beyond U+10FFFF, which the launcher refuses.
        exit 2 unless utf8::decode($text)
            and $text !~ /[\x{D800}-\x{DFFF}]/ and $text !~ /[^\x{0}-\x{10FFFF}]/;
        my ($value) = $text =~ /\A([^\r\n]*)/;
        exit 2 if $value =~ /\0/;
        # White space by Unicode rules also for a value of ASCII only.
        utf8::upgrade($value);
        $value =~ s/\A[\s\x{FEFF}]+//;
        $value =~ s/[\s\x{FEFF}]+\z//;
        my $length = length $value;
        utf8::encode($value);
        print $value;
        exit($length > 5 ? 0 : 1);
    '
}

# stored_address PATH: the value of the file PATH when the launcher takes it
# as an address; exit status 1, and no output, when it does not (a missing or
# empty file, a short value, a file the launcher cannot read).
stored_address() {
    [ -f "$1" ] || return 1
    stored_address_value=$(address_value <"$1") || return 1
    printf '%s' "$stored_address_value"
}

# write_in_place PATH TEXT: leaves TEXT and one line feed in the regular file
# PATH as the programs write it, so that a kill, a crash or a power cut at
# any step leaves the old content or the new one followed by line feeds only:
# the new bytes padded with line feeds up to the old length in one write
# over the old ones, flushed, then cut to their length and flushed again.
# The file keeps its owner and mode; a link, a FIFO or anything but a regular
# file or a directory is left alone, and so is a missing one. A directory in
# its place cannot be opened for writing: like a failed step, that is one
# line on standard error naming the file and exit status 1; if a step fails,
# the old content is put back the same way first. Writing the same text
# again changes nothing.
write_in_place() {
    perl -e '
        use strict;
        use Fcntl qw(O_RDWR O_NOFOLLOW O_NONBLOCK SEEK_SET);
        use Errno;
        use IO::Handle;
        my ($path, $text) = @ARGV;
        my $fail = sub { print STDERR "cannot write $path: $_[0]\n"; exit 1 };
        my $file;
        # Non-blocking and without following a link: a FIFO or a device must
        # not make the open wait, and neither is written.
        unless (sysopen($file, $path, O_RDWR | O_NOFOLLOW | O_NONBLOCK)) {
            exit 0 if $!{ENOENT} || $!{ELOOP};
            $fail->("open failed: $!");
        }
        exit 0 unless -f $file;
        binmode $file;
        my $old = "";
        while (1) {
            my $got = sysread($file, $old, 65536, length $old);
            $fail->("read failed: $!") unless defined $got;
            last if $got == 0;
        }
        # Writes $bytes padded up to $length, flushes, cuts, flushes; the
        # step that failed, or "".
        my $replace = sub {
            my ($bytes, $length) = @_;
            my $padded = $bytes . ("\n" x ($length > length $bytes ? $length - length $bytes : 0));
            sysseek($file, 0, SEEK_SET) or return "seek";
            my $done = 0;
            while ($done < length $padded) {
                my $wrote = syswrite($file, $padded, length($padded) - $done, $done);
                return "write" unless $wrote;
                $done += $wrote;
            }
            $file->sync or return "flush" if length $padded > length $bytes;
            truncate($file, length $bytes) or return "truncate";
            $file->sync or return "flush";
            return "";
        };
        my $new = "$text\n";
        my $step = $replace->($new, length $old);
        exit 0 if $step eq "";
        my $why = "$!";
        my $longest = length $old > length $new ? length $old : length $new;
        my $lost = $replace->($old, $longest) eq "" ? "" : "; the old content could not be put back: $!";
        $fail->("$step failed: $why$lost");
    ' "$1" "$2"
}
