#!/usr/bin/perl
# node-fits.pl <version> <package-lock.json>
#
# Exits 0 when the Node.js version (as `node --version` prints it, e.g.
# v22.12.0) satisfies the "engines.node" range of every package in the lock
# file; otherwise prints the first package whose range it misses, as
# "<package> needs Node.js <range>", and exits 1. Exits 2 on a version that is
# not X.Y.Z or a lock file that cannot be read.
#
# Ranges follow npm's rules for release versions: alternatives joined by
# "||", each a list of comparators (>=, >, <=, <, =, ^, ~, a partial version
# such as 20 or 20.19, x and * wildcards) or a hyphen range "A - B".
# Written for perl-base alone (no modules), so it runs on a bare machine.
use strict;
use warnings;

sub usage_fail { print STDERR "node-fits: $_[0]\n"; exit 2; }

my ($given, $lock) = @ARGV;
usage_fail("usage: node-fits.pl <version> <package-lock.json>") unless defined $lock;
my @have = ($given =~ /^v?(\d+)\.(\d+)\.(\d+)/) or usage_fail("not a version: $given");

sub cmp3 {
  my ($a, $b) = @_;
  for my $i (0 .. 2) {
    return $a->[$i] <=> $b->[$i] if $a->[$i] != $b->[$i];
  }
  return 0;
}

# A partial version: (major, minor, patch) with undef for the missing or
# wildcard parts.
sub partial {
  my ($text) = @_;
  $text =~ s/^[v=]+//;
  my @parts = split /\./, $text;
  my @out;
  for my $i (0 .. 2) {
    my $p = $parts[$i];
    if (!defined $p || $p =~ /^[xX*]$/ || $p eq '') {
      last;
    }
    $p =~ s/[-+].*$//;    # pre-release and build tags are not compared
    return undef unless $p =~ /^\d+$/;
    push @out, $p + 0;
  }
  return \@out;
}

# The comparator as a list of [op, version] bounds, all of which must hold.
sub bounds {
  my ($c) = @_;
  my ($op, $ver) = ($c =~ /^(>=|<=|>|<|=|\^|~>|~)?(.*)$/);
  $op //= '';
  my $p = partial($ver);
  return undef unless defined $p;
  my @v = @$p;
  my $n = scalar @v;
  return [] if $n == 0 && ($op eq '' || $op eq '=' || $op eq '>=' || $op eq '^' || $op eq '~' || $op eq '~>');
  return [['<', [0, 0, 0]]] if $n == 0;    # "<*", ">*": nothing
  my @lo = (@v, (0) x (3 - $n));
  my $next = sub {    # the first version past the partial's last part
    my ($upto) = @_;
    my @u = @v[0 .. $upto];
    $u[$upto]++;
    return [@u, (0) x (2 - $upto)];
  };
  if ($op eq '^') {
    my $first = 0;
    $first++ while $first < $n - 1 && $v[$first] == 0;
    return [['>=', \@lo], ['<', $next->($first)]];
  }
  if ($op eq '~' || $op eq '~>') {
    return [['>=', \@lo], ['<', $next->($n >= 2 ? 1 : 0)]];
  }
  if ($op eq '' || $op eq '=') {
    return [['>=', \@lo], ['<', $next->($n - 1)]] if $n < 3;
    return [['=', \@lo]];
  }
  return [['>=', \@lo]] if $op eq '>=';
  return [['<', \@lo]] if $op eq '<';
  if ($op eq '>') {
    return [['>', \@lo]] if $n == 3;
    return [['>=', $next->($n - 1)]];
  }
  if ($op eq '<=') {
    return [['<=', \@lo]] if $n == 3;
    return [['<', $next->($n - 1)]];
  }
  return undef;
}

sub holds {
  my ($op, $v) = @_;
  my $c = cmp3(\@have, $v);
  return $c >= 0 if $op eq '>=';
  return $c > 0 if $op eq '>';
  return $c <= 0 if $op eq '<=';
  return $c < 0 if $op eq '<';
  return $c == 0;
}

# Whether the version satisfies the range text; undef when the text is not
# a range this script reads.
sub satisfies {
  my ($range) = @_;
  for my $alt (split /\|\|/, $range) {
    $alt =~ s/^\s+|\s+$//g;
    my @comparators;
    if ($alt =~ /^(\S+)\s+-\s+(\S+)$/) {
      my ($from, $to) = ($1, $2);
      @comparators = (">=$from", "<=$to");
    } else {
      $alt =~ s/(>=|<=|>|<|=|\^|~>|~)\s+/$1/g;
      @comparators = split /\s+/, $alt;
    }
    my $all = 1;
    for my $c (@comparators) {
      next if $c eq '';
      my $b = bounds($c);
      return undef unless defined $b;
      for my $bound (@$b) {
        $all = 0 unless holds(@$bound);
      }
    }
    return 1 if $all;
  }
  return 0;
}

# An optional package (another platform's binary, say) may fail to install
# without failing the install, so only the others' ranges count.
my ($package, $range, $optional, $in_engines) = ('', undef, 0, 0);
sub check_package {
  return if !defined $range || $optional;
  my $ok = satisfies($range);
  return if !defined $ok;    # a range npm itself would not read either
  if (!$ok) {
    print "$package needs Node.js $range\n";
    exit 1;
  }
}

open(my $fh, '<', $lock) or usage_fail("cannot read $lock: $!");
while (my $line = <$fh>) {
  # Lock files (version 2 and 3) list every package under "packages", its
  # key on a line of its own at four spaces.
  if ($line =~ /^    "([^"]*)": \{/) {
    check_package();
    $package = $1 eq '' ? 'the web app' : $1;
    $package =~ s{^.*node_modules/}{};
    ($range, $optional, $in_engines) = (undef, 0, 0);
    next;
  }
  $optional = 1 if $line =~ /^      "optional": true/;
  if ($line =~ /"engines": \{\s*\}/) {
    next;
  } elsif ($line =~ /"engines": \{/) {
    $in_engines = 1;
  } elsif ($in_engines && $line =~ /\}/) {
    $in_engines = 0;
  }
  $range = $1 if $in_engines && $line =~ /"node": "([^"]*)"/;
}
check_package();
exit 0;
