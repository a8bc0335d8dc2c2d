#!/usr/bin/perl
# Draws folded stacks ("frame;frame;... count", one stack a line, standard input
# or the files named) as an SVG flame graph on standard output: the whole at the
# bottom, callers below callees, width proportional to samples. Every frame has a
# title with its sample count and share; clicking a frame zooms to it, clicking
# "Reset Zoom" or the background shows the whole again.
# Exits 1 with a message on standard error when the input holds no samples.
use strict;
use warnings;

my $image_width  = 1200;
my $frame_height = 16;
my $font_size    = 12;
my $char_width   = $font_size * 0.59;
my $pad_side     = 10;
my $pad_top      = 36;    # room for the title and the reset button
my $pad_bottom   = 30;    # room for the details line
my $min_width    = 0.1;   # frames narrower than this (px) are not drawn
my $title        = 'Flame Graph';

my %count;
my $ignored = 0;
while (my $line = <>) {
    chomp $line;
    $line =~ s/\r$//;
    next if $line =~ /^\s*$/;
    if ($line =~ /^(.*\S)\s+(\d+)$/) {
        $count{$1} += $2;
    } else {
        $ignored++;
    }
}
print STDERR "flamegraph.pl: ignored $ignored line(s) that are not \"stack count\"\n" if $ignored;

my $total = 0;
$total += $_ for values %count;
if ($total == 0) {
    print STDERR "flamegraph.pl: no stack samples in input\n";
    exit 1;
}

# Sort frame by frame (NUL below every character), so a stack comes right after
# its prefix and equal frames of one parent lie next to each other.
my @stacks = map { $_->[1] } sort { $a->[0] cmp $b->[0] } map { [ join("\0", split /;/, $_), $_ ] } keys %count;

# One sweep over the sorted stacks turns them into frames: a frame opens where a
# stack leaves its predecessor's path and closes where a later one leaves it.
my @frames;    # [depth, name, start, end]
my @open;      # [name, start] per depth (1 = outermost)
my $x = 0;
foreach my $stack (@stacks) {
    my @path = split /;/, $stack;
    my $common = 0;
    $common++ while $common < @path && $common < @open && $open[$common][0] eq $path[$common];
    while (@open > $common) {
        my $f = pop @open;
        push @frames, [ scalar(@open) + 1, $f->[0], $f->[1], $x ];
    }
    push @open, [ $path[$_], $x ] for $common .. $#path;
    $x += $count{$stack};
}
while (@open) {
    my $f = pop @open;
    push @frames, [ scalar(@open) + 1, $f->[0], $f->[1], $x ];
}
push @frames, [ 0, 'all', 0, $total ];

my $scale = ($image_width - 2 * $pad_side) / $total;
@frames = grep { ($_->[3] - $_->[2]) * $scale >= $min_width } @frames;
my $max_depth = 0;
foreach my $f (@frames) { $max_depth = $f->[0] if $f->[0] > $max_depth; }
my $image_height = ($max_depth + 1) * $frame_height + $pad_top + $pad_bottom;

sub xml_escape {
    my ($s) = @_;
    $s =~ s/&/&amp;/g;
    $s =~ s/</&lt;/g;
    $s =~ s/>/&gt;/g;
    $s =~ s/"/&quot;/g;
    $s =~ s/'/&apos;/g;
    # Characters XML 1.0 does not allow at all.
    $s =~ s/[\x00-\x08\x0B\x0C\x0E-\x1F]/?/g;
    return $s;
}

sub fit_label {
    my ($name, $width) = @_;
    my $chars = int(($width - 6) / $char_width);
    return '' if $chars < 3;
    return $name if length($name) <= $chars;
    return substr($name, 0, $chars - 2) . '..';
}

# A warm colour that depends only on the name, so one function keeps its colour
# across graphs.
sub colour {
    my ($name) = @_;
    my $h = 5381;
    $h = (($h * 33) ^ ord($_)) & 0xFFFFFFFF for split //, $name;
    my $v1 = ($h & 0xFF) / 255;
    my $v2 = (($h >> 8) & 0xFF) / 255;
    my $v3 = (($h >> 16) & 0xFF) / 255;
    return sprintf('rgb(%d,%d,%d)', 205 + int(50 * $v3), int(230 * $v1), int(55 * $v2));
}

binmode STDOUT;
my $w = $image_width;
my $h = $image_height;
my $fw = $image_width - 2 * $pad_side;
print <<"HEAD";
<?xml version="1.0" standalone="no"?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg version="1.1" width="$w" height="$h" viewBox="0 0 $w $h" onload="init(evt)" xmlns="http://www.w3.org/2000/svg">
<style type="text/css">
text { font-family: Verdana, sans-serif; font-size: ${font_size}px; fill: rgb(0,0,0); }
#title { font-size: 17px; }
#unzoom { cursor: pointer; }
.f:hover rect { stroke: rgb(0,0,0); stroke-width: 0.5; cursor: pointer; }
.f text { pointer-events: none; }
.hide { display: none; }
.p rect { opacity: 0.5; }
</style>
<script type="text/ecmascript"><![CDATA[
var PAD = $pad_side, FW = $fw, CHAR = $char_width;
var frames, details, unzoomButton;
function init(evt) {
  frames = document.getElementById("frames").getElementsByTagName("g");
  details = document.getElementById("details").firstChild;
  unzoomButton = document.getElementById("unzoom");
  var box = document.getElementById("frames");
  box.addEventListener("click", function (e) { var g = frameOf(e.target); if (g) zoom(g); });
  box.addEventListener("mouseover", function (e) {
    var g = frameOf(e.target);
    if (g) details.nodeValue = g.getElementsByTagName("title")[0].textContent;
  });
  box.addEventListener("mouseout", function () { details.nodeValue = " "; });
  document.getElementById("background").addEventListener("click", unzoom);
  unzoomButton.addEventListener("click", unzoom);
}
function frameOf(n) {
  while (n && n.getAttribute) {
    if (n.getAttribute("class") !== null && /(^| )f( |\$)/.test(n.getAttribute("class"))) return n;
    n = n.parentNode;
  }
  return null;
}
function fit(name, w) {
  var chars = Math.floor((w - 6) / CHAR);
  if (chars < 3) return "";
  return name.length <= chars ? name : name.substring(0, chars - 2) + "..";
}
function place(g, x, w, cls) {
  var r = g.getElementsByTagName("rect")[0], t = g.getElementsByTagName("text")[0];
  g.setAttribute("class", cls);
  r.setAttribute("x", x.toFixed(2));
  r.setAttribute("width", w.toFixed(2));
  t.setAttribute("x", (x + 3).toFixed(2));
  t.textContent = fit(g.getAttribute("data-n"), w);
}
function zoom(target) {
  var x = +target.getAttribute("data-x"), w = +target.getAttribute("data-w"), d = +target.getAttribute("data-d");
  var scale = FW / w, eps = 1e-6;
  for (var i = 0; i < frames.length; i++) {
    var g = frames[i];
    var fx = +g.getAttribute("data-x"), fw = +g.getAttribute("data-w"), fd = +g.getAttribute("data-d");
    var inside = fx >= x - eps && fx + fw <= x + w + eps;
    var encloses = fx <= x + eps && fx + fw >= x + w - eps;
    if (fd < d && encloses) place(g, PAD, FW, "f p");
    else if (fd >= d && inside) place(g, PAD + (fx - x) * scale, fw * scale, "f");
    else g.setAttribute("class", "f hide");
  }
  unzoomButton.setAttribute("class", "");
}
function unzoom() {
  for (var i = 0; i < frames.length; i++) {
    var g = frames[i];
    place(g, PAD + +g.getAttribute("data-x"), +g.getAttribute("data-w"), "f");
  }
  unzoomButton.setAttribute("class", "hide");
}
]]></script>
<rect id="background" x="0" y="0" width="$w" height="$h" fill="rgb(248,248,248)"/>
HEAD
printf "<text id=\"title\" x=\"%.2f\" y=\"24\" text-anchor=\"middle\">%s</text>\n", $w / 2, xml_escape($title);
print "<text id=\"unzoom\" class=\"hide\" x=\"$pad_side\" y=\"24\">Reset Zoom</text>\n";
printf "<text id=\"details\" x=\"%d\" y=\"%d\"> </text>\n", $pad_side, $h - 10;
print "<g id=\"frames\">\n";

# Outer frames first, so a zoomed view draws parents before children.
foreach my $f (sort { $a->[0] <=> $b->[0] || $a->[2] <=> $b->[2] } @frames) {
    my ($depth, $name, $start, $end) = @$f;
    my $samples = $end - $start;
    my $fx = $start * $scale;
    my $fwid = $samples * $scale;
    my $y = $h - $pad_bottom - ($depth + 1) * $frame_height;
    my $esc = xml_escape($name);
    my $info = sprintf('%s (%d sample%s, %.2f%%)', $name, $samples, $samples == 1 ? '' : 's', 100 * $samples / $total);
    printf "<g class=\"f\" data-x=\"%.4f\" data-w=\"%.4f\" data-d=\"%d\" data-n=\"%s\">"
        . "<title>%s</title><rect x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\" fill=\"%s\" rx=\"2\" ry=\"2\"/>"
        . "<text x=\"%.2f\" y=\"%.1f\">%s</text></g>\n",
        $fx, $fwid, $depth, $esc, xml_escape($info), $pad_side + $fx, $y, $fwid, $frame_height - 1,
        colour($name), $pad_side + $fx + 3, $y + $frame_height - 4.5, xml_escape(fit_label($name, $fwid));
}
print "</g>\n</svg>\n";
exit 0;
