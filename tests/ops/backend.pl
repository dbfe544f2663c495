#!/usr/bin/perl
# A stand-in game server for the container and scale-out tests: it listens on
# the given port and, for each client, reads the handshake and the packet
# after it, then answers with one packet whose JSON text names this backend
# and holds, in hex, every byte it received. A status client then gets each
# ping echoed as a pong until it closes; a login client is disconnected. Each
# client is served by a child process of its own. Perl, because the image base
# (Debian minbase) has perl-base and nothing else that speaks sockets.
#
#   perl backend.pl NAME PORT [ADDRESS]
use strict;
use warnings;
use IO::Socket::INET;

my ($name, $port, $address) = @ARGV;
die "usage: backend.pl NAME PORT [ADDRESS]\n" unless defined $port;
$SIG{PIPE} = 'IGNORE';
$SIG{TERM} = sub { exit 0 };
$| = 1;
my $server = IO::Socket::INET->new(LocalAddr => $address // '0.0.0.0', LocalPort => $port,
                                   Proto => 'tcp', Listen => 128, ReuseAddr => 1)
  or die "listen $port: $!\n";
print STDERR "$name listening on $port\n";

sub varint {
  my $v = shift;
  my $out = '';
  while (1) {
    my $low = $v & 0x7f;
    $v >>= 7;
    $out .= chr($low | ($v ? 0x80 : 0));
    return $out unless $v;
  }
}

# Reads one length-prefixed packet; returns (bytes as received, body) or ().
sub read_packet {
  my ($sock, $raw) = @_;
  my ($len, $shift, $buf) = (0, 0, '');
  for (1 .. 5) {
    return () unless sysread($sock, $buf, 1) == 1;
    $$raw .= $buf;
    $len |= (ord($buf) & 0x7f) << $shift;
    $shift += 7;
    last unless ord($buf) & 0x80;
  }
  my $body = '';
  while (length($body) < $len) {
    my $n = sysread($sock, $buf, $len - length($body));
    return () unless $n;
    $body .= $buf;
  }
  $$raw .= $body;
  return $body;
}

sub send_packet {
  my ($sock, $id, $payload) = @_;
  my $body = varint($id) . $payload;
  syswrite($sock, varint(length $body) . $body);
}

# The next state is the handshake's last field: a VarInt of one byte (1 or 2).
sub next_state { return ord(substr($_[0], -1)) }

sub serve {
  my $client = shift;
  my $raw = '';
  local $SIG{ALRM} = sub { exit 0 };
  alarm 10;    # for the handshake and the request
  my $hello = read_packet($client, \$raw);
  return unless defined $hello;
  my $state = next_state($hello);
  return unless defined read_packet($client, \$raw);   # status request or login start
  my $text = sprintf('{"backend":"%s","received":"%s"}', $name, unpack('H*', $raw));
  send_packet($client, 0, varint(length $text) . $text);
  return unless $state == 1;
  alarm 0;     # a status client may hold the connection as long as it pings
  while (1) {
    my $ignored = '';
    my $body = read_packet($client, \$ignored);
    return unless defined $body && length $body == 9 && substr($body, 0, 1) eq "\x01";
    send_packet($client, 1, substr($body, 1));
  }
}

$SIG{CHLD} = 'IGNORE';    # children are reaped by the kernel
while (1) {
  my $client = $server->accept or next;
  my $pid = fork;
  if (defined $pid && $pid == 0) {
    $SIG{TERM} = 'DEFAULT';
    serve($client);
    exit 0;
  }
  close $client;
}
