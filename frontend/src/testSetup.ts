// Loaded before every test file. Waits for rendered results are deadlines that only bound a hang:
// on a busy machine the promise chains behind a render can take far longer than the default second.
import { configure } from '@testing-library/react';

configure({ asyncUtilTimeout: 20_000 });
