#!/usr/bin/perl
# Folds the call-graph text of `perf script` into one line per distinct stack:
#
#     comm;outermost;...;innermost count
#
# Input (standard input or the files named): one block per sample, a header
# line ("comm pid[/tid] [cpu] time: period event:") followed by one indented
# line per frame, innermost first ("addr symbol+0xoff (dso)"), and a blank line.
# A sample counts once. Output is sorted by stack so that equal prefixes are
# adjacent, which is what the renderer needs.
use strict;
use warnings;

my %count;
my $comm;       # command of the sample being read; undef between samples
my @frames;     # its frames, innermost first

sub clean_comm {
    my ($c) = @_;
    $c =~ s/;/:/g;
    $c =~ s/\s+$//;
    return $c eq '' ? '[unknown]' : $c;
}

my %name_of;    # frame text -> frame name; symbols repeat a lot

sub frame_name {
    my ($rest) = @_;
    # The object file is the last parenthesised word; the symbol may itself hold
    # blanks and parentheses (demangled C++ arguments).
    my ($sym, $dso) = ($rest, '');
    $rest =~ s/\s+$//;
    if (substr($rest, -1) eq ')') {
        my $open = rindex($rest, '(');
        if ($open > 0 && substr($rest, $open - 1, 1) =~ /\s/) {
            $dso = substr($rest, $open + 1, length($rest) - $open - 2);
            ($sym = substr($rest, 0, $open)) =~ s/\s+$//;
        }
    }
    if ($dso =~ /[()]/) {    # "(/path (deleted))": match the object's parentheses in full
        ($sym, $dso) = $rest =~ /^(.*?)\s+\((.*)\)$/ ? ($1, $2) : ($rest, '');
    }
    $sym =~ s/\+0x[0-9a-fA-F]+$//;
    if ($sym eq '' || $sym eq '[unknown]') {
        if ($dso ne '' && $dso ne 'unknown' && $dso ne '[unknown]') {
            (my $base = $dso) =~ s{.*/}{};
            $sym = $base =~ /^\[.*\]$/ ? $base : "[$base]";
        } else {
            $sym = '[unknown]';
        }
    }
    $sym =~ s/;/:/g;
    return $sym;
}

sub flush_sample {
    if (defined $comm) {
        my $key = join(';', $comm, reverse @frames);
        $count{$key}++;
    }
    undef $comm;
    @frames = ();
}

while (my $line = <>) {
    chomp $line;
    $line =~ s/\r$//;
    if ($line =~ /^\s*$/) {
        flush_sample();
        next;
    }
    next if $line =~ /^#/;
    if ($line =~ /^\s/) {
        next unless defined $comm;    # frames without a header: nothing to attach them to
        my $rest = $line =~ /^\s*[0-9a-fA-F]+\s+(.*)$/ ? $1 : ($line =~ /^\s*(\S.*)$/)[0];
        push @frames, $name_of{$rest} //= frame_name($rest);
        next;
    }
    # A header line starts a sample (a missing blank line ends the previous one).
    flush_sample();
    if ($line =~ /^(.+?)\s+-?\d+(?:\/-?\d+)?\s+(?:\[\d+\]\s+)?\d+\.\d+:/) {
        $comm = clean_comm($1);
    } elsif ($line =~ /^(\S+)/) {
        $comm = clean_comm($1);
    }
}
flush_sample();

foreach my $key (sort keys %count) {
    print "$key $count{$key}\n";
}
exit 0;
