# Sourced by the benchmark scripts: `median` prints the median of the numbers on its standard
# input, one a line or several a line separated by spaces (the mean of the middle two when even).
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
