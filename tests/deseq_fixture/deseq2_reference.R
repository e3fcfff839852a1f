# Reference results of R's DESeq2 (Debian r-bioc-deseq2) on the simulated fixture, for the comparison in
# tests/test_deseq.py. Run: Rscript deseq2_reference.R  (writes reference.csv.gz and reference_meta.csv).
suppressMessages(library(DESeq2))
counts <- as.matrix(read.csv(gzfile("counts.csv.gz"), header = FALSE))
dimnames(counts) <- list(paste0("g", seq_len(nrow(counts))), paste0("s", seq_len(ncol(counts))))
coldata <- data.frame(group = factor(rep(c("A", "B"), each = ncol(counts) / 2)), row.names = colnames(counts))
dds <- DESeqDataSetFromMatrix(counts, coldata, design = ~group)
dds <- DESeq(dds, test = "LRT", reduced = ~1, fitType = "parametric", minReplicatesForReplace = 7, quiet = TRUE)
mc <- mcols(dds)
allzero <- mc$allZero
repl <- if (is.null(mc$replace)) rep(FALSE, nrow(dds)) else mc$replace
repl[is.na(repl)] <- FALSE
out <- data.frame(
  baseMean = mc$baseMean, allZero = as.integer(allzero), dispGeneEst = mc$dispGeneEst,
  dispGeneIter = mc$dispGeneIter, dispFit = mc$dispFit, dispMAP = mc$dispMAP, dispersion = mc$dispersion,
  dispOutlier = as.integer(mc$dispOutlier %in% TRUE), Intercept = mc$Intercept, group = mc$group_B_vs_A,
  betaConv = as.integer(mc$fullBetaConv %in% TRUE), betaIter = mc$betaIter, deviance = mc$deviance, maxCooks = mc$maxCooks,
  replace = as.integer(repl), LRTStatistic = mc$LRTStatistic, LRTPvalue = mc$LRTPvalue, reducedBetaConv = as.integer(mc$reducedBetaConv %in% TRUE), SE_group = mc$SE_group_B_vs_A)
write.csv(out, gzfile("reference.csv.gz"), row.names = FALSE)
meta <- data.frame(key = c(paste0("sf", seq_len(ncol(dds))), "trend_a", "trend_b", "dispPriorVar"),
                   value = c(sizeFactors(dds), attr(dispersionFunction(dds), "coefficients"),
                             attr(dispersionFunction(dds), "dispPriorVar")))
write.csv(meta, "reference_meta.csv", row.names = FALSE)
