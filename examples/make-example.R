#!/usr/bin/env Rscript
# Regenerates dax.csv (beside this script) from R's datasets package:
# the daily closing prices of the German DAX index in EuStockMarkets.
#
# The R series carries no calendar dates, only a start of 1991.496 and a
# frequency of 260 observations a year ("business time": weekends and
# holidays omitted). The dates written here are synthetic: consecutive
# weekdays from Monday 1991-07-01, with no holidays, so they drift from the
# real trading days by the holidays in between. The closes are R's values as
# they stand.
#
# Run: Rscript examples/make-example.R

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(script) == 1) dirname(normalizePath(script)) else "."

dax <- as.numeric(datasets::EuStockMarkets[, "DAX"])

days <- seq(as.Date("1991-07-01"), by = "day", length.out = 2 * length(dax))
weekday <- as.integer(format(days, "%u"))  # 1 = Monday .. 7 = Sunday
days <- days[weekday <= 5][seq_along(dax)]

series <- data.frame(date = format(days, "%Y-%m-%d"), close = as.character(dax))
out <- file.path(here, "dax.csv")
write.table(series, out, sep = ",", quote = FALSE, row.names = FALSE)
cat("wrote", nrow(series), "rows to", out, "\n")
