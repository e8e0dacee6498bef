// A test-only page: the Review screen alone, as the shell shows it on its
// step, over the page's real transport to the host that serves it. The
// class counts come from the comparison state, as the shell's do; "back"
// and "finish" are recorded for the test to read.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import '../../../src/styles/index.css';
import { Review } from '../../../src/screens/Review/Review';
import { ComparisonStore } from '../../../src/state/comparisonState';
import { useStore } from '../../../src/state/store';

declare global {
  interface Window {
    __pmLeft?: string[];
  }
}
window.__pmLeft = [];

function Mounted() {
  const [store] = useState(() => new ComparisonStore());
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  const comparison = useStore(store);
  return (
    <div class="app is-review">
      <main class="stage">
        <Review counts={comparison.counts} back={() => window.__pmLeft!.push('back')} finish={() => window.__pmLeft!.push('finish')} />
      </main>
    </div>
  );
}

render(<Mounted />, document.getElementById('root')!);
