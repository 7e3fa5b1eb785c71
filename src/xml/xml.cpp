// The markup reader lands here.
