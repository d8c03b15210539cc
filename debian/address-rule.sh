# The rule by which the launcher tells a teacher address from no address,
# shared by the config script and the postinst (debian/rules puts this file
# where they say #ADDRESS_RULE#).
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
