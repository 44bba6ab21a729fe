/* READ /tmp/briefs/rules.md BEFORE WRITING THIS FILE (house rules). Delete this comment when you replace the file. */
