#!/usr/bin/perl
# Unpacks every message named on the command line with MIME::Parser, one
# parser for the whole run; each message goes to a directory of its own under
# OUTDIR. Nested messages and uuencoded sections in text are decoded too.
#   mimetools_unpack.pl OUTDIR FILE...
use strict;
use warnings;
use MIME::Parser;

my $out = shift @ARGV or die "usage: $0 OUTDIR FILE...\n";
my $parser = MIME::Parser->new;
$parser->output_under($out);
$parser->extract_nested_messages(1);
$parser->extract_uuencode(1);
$parser->ignore_errors(1);
for my $file (@ARGV) {
    my $entity = eval { $parser->parse_open($file) };
    warn "$file: $@" if $@;
}
