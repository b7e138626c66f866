// Engine version text, shown by the usage report and the summary.
extern const char qel_version[] = "1.0";
